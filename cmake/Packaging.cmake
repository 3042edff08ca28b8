# Install rules and the Debian package of the flight programs.
#
# `cmake --install` puts the two programs in bin/, the example configuration
# and command tables in share/formatter/, the service unit and the manual
# page. A package build (FORMATTER_PACKAGE_CONFIG, with prefix /usr) also
# installs the configuration the service runs with as /etc/formatter/,
# marked as configuration files so that local changes survive an upgrade.
# The version is the project's, read from the build constants.
include(GNUInstallDirs)

option(FORMATTER_PACKAGE_CONFIG "Install the configuration as /etc/formatter (package builds)" OFF)

install(TARGETS formatter formatter-alt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The example names its command tables relative to the repository; the
# installed copies name them by absolute path (under the prefix given when
# configuring), so the program finds them from any working directory (the
# service's is its state directory).
set(FORMATTER_EXAMPLE ${CMAKE_CURRENT_SOURCE_DIR}/config/payload.json)
file(GLOB FORMATTER_COMMAND_TABLES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/config/commands/*.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FORMATTER_EXAMPLE})
file(READ ${FORMATTER_EXAMPLE} FORMATTER_EXAMPLE_TEXT)
function(formatter_installed_config dir out)
  string(REPLACE "\"config/commands/" "\"${dir}/commands/" text "${FORMATTER_EXAMPLE_TEXT}")
  file(WRITE ${out} "${text}")
endfunction()

set(FORMATTER_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/formatter)
formatter_installed_config(${CMAKE_INSTALL_FULL_DATADIR}/formatter ${CMAKE_CURRENT_BINARY_DIR}/share/payload.json)
# With the description of every key and the JSON Schemas to check edited copies against.
file(GLOB FORMATTER_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/config/*.schema.json)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/share/payload.json config/README.md ${FORMATTER_SCHEMAS}
  DESTINATION ${FORMATTER_SHARE_DIR})
install(FILES ${FORMATTER_COMMAND_TABLES} DESTINATION ${FORMATTER_SHARE_DIR}/commands)

if(FORMATTER_PACKAGE_CONFIG)
  formatter_installed_config(/etc/formatter ${CMAKE_CURRENT_BINARY_DIR}/etc/payload.json)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/etc/payload.json DESTINATION /etc/formatter)
  install(FILES ${FORMATTER_COMMAND_TABLES} DESTINATION /etc/formatter/commands)
  set(conffiles "/etc/formatter/payload.json\n")
  foreach(table ${FORMATTER_COMMAND_TABLES})
    get_filename_component(name ${table} NAME)
    string(APPEND conffiles "/etc/formatter/commands/${name}\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${conffiles}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
endif()

# The service unit goes where systemd looks for the units of packages.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/formatter.service)
  install(FILES packaging/formatter.service DESTINATION lib/systemd/system)
endif()

# The manual page, compressed as Debian keeps them; formatter-alt's points
# at the same page.
find_program(FORMATTER_GZIP gzip REQUIRED)
set(FORMATTER_VERSION ${PROJECT_VERSION})
configure_file(packaging/formatter.1 ${CMAKE_CURRENT_BINARY_DIR}/man/formatter.1 @ONLY)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/man/formatter-alt.1 ".so man1/formatter.1\n")
add_custom_command(OUTPUT man/formatter.1.gz man/formatter-alt.1.gz
  COMMAND ${FORMATTER_GZIP} -9nkf man/formatter.1 man/formatter-alt.1
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/formatter.1 ${CMAKE_CURRENT_BINARY_DIR}/man/formatter-alt.1
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "Compressing the manual page")
add_custom_target(formatter_man ALL DEPENDS man/formatter.1.gz man/formatter-alt.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/formatter.1.gz ${CMAKE_CURRENT_BINARY_DIR}/man/formatter-alt.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: one per architecture, named as Debian names them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME formatter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Payload flight-software team <flight-software@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-board data handling of the detector payload")
# CPack indents the lines after the first itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Brings the detector systems up, reads their ring buffers over RMAP,
polls housekeeping, frames everything into UDP downlink packets and forwards
ground commands. Runs as the formatter service; formatter-alt is the second
build variant.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps only knows the build machine's installed packages;
  # scripts/package gives the target's Depends, worked out from the shlibs
  # of the sysroot's packages.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FORMATTER_DEB_ARCH})
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
