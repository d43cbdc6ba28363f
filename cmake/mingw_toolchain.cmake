# What both Windows toolchain files share: Debian's MinGW-w64 for
# PATCHTOOLS_MINGW_PREFIX, in the win32 thread flavour (the programs are
# single-threaded, so no threading DLL comes along), static programs, and
# the built programs, tests included, run through PATCHTOOLS_WINE.
set(CMAKE_SYSTEM_NAME Windows)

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

if(PATCHTOOLS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCHTOOLS_WINE})
endif()
