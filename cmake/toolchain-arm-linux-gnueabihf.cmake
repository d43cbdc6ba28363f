# Cross build for Linux on 32-bit ARM (ARMv7, hard float) with clang and
# Debian's cross libraries, run under qemu-user:
#   cmake -S . -B build-X -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PATCHTOOLS_CROSS_TRIPLET arm-linux-gnueabihf)
set(PATCHTOOLS_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
