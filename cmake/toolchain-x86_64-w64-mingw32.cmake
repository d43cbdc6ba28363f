# Cross build of the 64-bit Windows console programs (beside the
# 32-bit ones, which stay the main Windows build) with Debian's MinGW-w64.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake
# The programs are single-threaded, so the win32 thread flavour suffices and
# drags in no threading DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PATCHTOOLS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PATCHTOOLS_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${PATCHTOOLS_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${PATCHTOOLS_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PATCHTOOLS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything but the system's own DLLs goes into each .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Built programs, tests included, run through 64-bit Wine (Debian's wine64
# package; its loader is not on the PATH).
find_program(PATCHTOOLS_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(PATCHTOOLS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCHTOOLS_WINE})
endif()
