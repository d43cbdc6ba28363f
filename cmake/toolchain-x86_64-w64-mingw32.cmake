# Cross build of the 64-bit Windows console programs (beside the 32-bit
# ones, which stay the main Windows build) with Debian's MinGW-w64.
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PATCHTOOLS_MINGW_PREFIX x86_64-w64-mingw32)
# 64-bit Wine: Debian's wine64 package, whose loader is not on the PATH.
find_program(PATCHTOOLS_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
include(${CMAKE_CURRENT_LIST_DIR}/mingw_toolchain.cmake)
