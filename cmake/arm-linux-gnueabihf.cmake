# Toolchain for 32-bit ARM Linux boards with hardware floating point (Debian armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FORMATTER_CROSS_TRIPLE arm-linux-gnueabihf)
set(FORMATTER_CROSS_DIR build-armhf)
set(FORMATTER_CROSS_QEMU qemu-arm)
set(FORMATTER_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
