# Cross build for Linux on 64-bit ARM (aarch64) with clang and
# Debian's cross libraries, run under qemu-user:
#   cmake -S . -B build-X -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PATCHTOOLS_CROSS_TRIPLET aarch64-linux-gnu)
set(PATCHTOOLS_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
