# Cross build for Linux on 64-bit IBM Z (s390x, big-endian) with clang and
# Debian's cross libraries, run under qemu-user:
#   cmake -S . -B build-X -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PATCHTOOLS_CROSS_TRIPLET s390x-linux-gnu)
set(PATCHTOOLS_QEMU_NAME qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
