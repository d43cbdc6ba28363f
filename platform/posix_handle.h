// How the POSIX side of the platform layer turns descriptors into handles:
// a handle is the descriptor plus one, so that descriptor 0 is not null.
#ifndef PLATFORM_POSIX_HANDLE_H_
#define PLATFORM_POSIX_HANDLE_H_

#include <cstdint>

#include "platform/win32_api.h"

inline HANDLE HandleFromFd(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

inline int FdFromHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
  return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

#endif  // PLATFORM_POSIX_HANDLE_H_
