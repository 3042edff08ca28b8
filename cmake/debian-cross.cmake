# Cross-compiling for the flight computer with a Debian cross toolchain
# (g++-<triple>). Included by the per-target toolchain files, which set
# FORMATTER_CROSS_TRIPLE, FORMATTER_CROSS_DIR and CMAKE_SYSTEM_PROCESSOR.
#
# The C library and libstdc++ come with the cross toolchain itself. The
# target's other libraries come from that architecture's Debian packages,
# unpacked into a sysroot (scripts/cross makes it), so the build machine's
# own packages are never touched: headers and libraries are looked up there
# only, programs on the build machine only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FORMATTER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FORMATTER_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FORMATTER_CROSS_TRIPLE})

# The sysroot sits in the build directory of the target beside this file's
# folder, unless FORMATTER_SYSROOT says otherwise. try_compile projects read
# this file again, so the path must not depend on the project's own variables.
if(DEFINED ENV{FORMATTER_SYSROOT})
  set(FORMATTER_SYSROOT $ENV{FORMATTER_SYSROOT})
elseif(NOT FORMATTER_SYSROOT)
  get_filename_component(FORMATTER_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../${FORMATTER_CROSS_DIR}/sysroot" ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FORMATTER_SYSROOT)
if(NOT IS_DIRECTORY "${FORMATTER_SYSROOT}/usr/lib/${FORMATTER_CROSS_TRIPLE}")
  message(FATAL_ERROR "no sysroot at ${FORMATTER_SYSROOT}: scripts/cross makes it")
endif()

set(CMAKE_FIND_ROOT_PATH ${FORMATTER_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A library found in the sysroot names its own dependencies (spdlog needs
# fmt); the linker looks for those there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${FORMATTER_SYSROOT}/usr/lib/${FORMATTER_CROSS_TRIPLE}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${FORMATTER_SYSROOT}/usr/lib/${FORMATTER_CROSS_TRIPLE}")

# Target programs run on the build machine under qemu-user, with the sysroot
# as their root for the dynamic loader and libraries (tests, test discovery).
find_program(FORMATTER_QEMU ${FORMATTER_CROSS_QEMU})
if(FORMATTER_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FORMATTER_QEMU} -L ${FORMATTER_SYSROOT})
endif()
