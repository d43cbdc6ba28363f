# Cross build of the 32-bit Windows console programs with Debian's MinGW-w64.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PATCHTOOLS_MINGW_PREFIX i686-w64-mingw32)
find_program(PATCHTOOLS_WINE NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_toolchain.cmake)
