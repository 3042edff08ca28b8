# Install rules of the flight programs (the Debian packages in debian/ take
# their files from them).
#
# `cmake --install` puts the two programs in bin/, the example configuration,
# its JSON Schemas and command tables in share/formatter/, the description of
# every configuration key in share/doc/formatter/, the service unit and the
# manual pages. A package build (FORMATTER_PACKAGE_CONFIG, with prefix /usr)
# also installs the configuration the service runs with as /etc/formatter/.
include(GNUInstallDirs)

option(FORMATTER_PACKAGE_CONFIG "Install the configuration as /etc/formatter (package builds)" OFF)
# Relative to the prefix unless absolute: Debian's packages put units in
# /lib/systemd/system.
set(FORMATTER_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the service unit is installed")

install(TARGETS formatter formatter-alt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT flight)

# The example names its command tables relative to the repository; the
# installed copies name them by absolute path (under the prefix given when
# configuring), so the program finds them from any working directory (the
# service's is its log directory).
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
# With the JSON Schemas to check edited copies against (the telemetry
# dictionary's belongs to the ground tool).
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/share/payload.json config/config.schema.json config/commands.schema.json
  DESTINATION ${FORMATTER_SHARE_DIR} COMPONENT flight)
install(FILES ${FORMATTER_COMMAND_TABLES} DESTINATION ${FORMATTER_SHARE_DIR}/commands COMPONENT flight)
install(FILES config/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME configuration.md COMPONENT flight)

# In a package, dpkg keeps every file under /etc as a configuration file, so
# local changes survive an upgrade.
if(FORMATTER_PACKAGE_CONFIG)
  formatter_installed_config(/etc/formatter ${CMAKE_CURRENT_BINARY_DIR}/etc/payload.json)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/etc/payload.json DESTINATION /etc/formatter COMPONENT flight)
  install(FILES ${FORMATTER_COMMAND_TABLES} DESTINATION /etc/formatter/commands COMPONENT flight)
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/formatter.service)
  install(FILES packaging/formatter.service DESTINATION ${FORMATTER_SYSTEMD_UNIT_DIR} COMPONENT flight)
endif()

# The manual page with the version filled in; formatter-alt's points at it.
set(FORMATTER_VERSION ${PROJECT_VERSION})
configure_file(packaging/formatter.1 ${CMAKE_CURRENT_BINARY_DIR}/man/formatter.1 @ONLY)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/man/formatter-alt.1 ".so man1/formatter.1\n")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/formatter.1 ${CMAKE_CURRENT_BINARY_DIR}/man/formatter-alt.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT flight)
