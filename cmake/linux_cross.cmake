# Shared part of the Linux cross toolchain files: clang for
# PATCHTOOLS_CROSS_TRIPLET with Debian's cross binutils, C library and
# libstdc++ (the -cross packages), static programs, and qemu-user as the
# emulator that runs them, the tests included, on this machine.
#
# Clang rather than Debian's gcc cross compilers: those conflict with
# gcc-multilib, which the 32-bit x86 build needs; the -cross libraries do not.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${PATCHTOOLS_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${PATCHTOOLS_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /usr/${PATCHTOOLS_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs run under qemu-user without the target's libraries at a
# prefix, and are what the release archives ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

find_program(PATCHTOOLS_QEMU NAMES ${PATCHTOOLS_QEMU_NAME} ${PATCHTOOLS_QEMU_NAME}-static)
if(PATCHTOOLS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCHTOOLS_QEMU})
endif()
