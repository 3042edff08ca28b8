# Toolchain for the flight computer: 64-bit ARM Linux (Debian arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FORMATTER_CROSS_TRIPLE aarch64-linux-gnu)
set(FORMATTER_CROSS_DIR build-aarch64)
set(FORMATTER_CROSS_QEMU qemu-aarch64)
set(FORMATTER_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
