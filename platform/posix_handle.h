// How the POSIX side of the platform layer turns descriptors into handles:
// a handle is the descriptor plus one, so that descriptor 0 is not null.
#ifndef PLATFORM_POSIX_HANDLE_H_
#define PLATFORM_POSIX_HANDLE_H_

#include <errno.h>
#include <fcntl.h>

#include <cstdint>

#include "platform/win32_api.h"

inline HANDLE HandleFromFd(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

inline int FdFromHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
  return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

// The open(2) flags of a CreateFileA-style access and disposition: read,
// write or both (neither: a query-only O_PATH handle), and CREATE_NEW,
// CREATE_ALWAYS or OPEN_EXISTING. False for another disposition.
inline bool OpenFlagsFor(DWORD desired_access, DWORD creation_disposition,
                         int* flags) {
  *flags = O_CLOEXEC;
  const DWORD rw = desired_access & (GENERIC_READ | GENERIC_WRITE);
  if (rw == (GENERIC_READ | GENERIC_WRITE)) {
    *flags |= O_RDWR;
  } else if (rw == GENERIC_WRITE) {
    *flags |= O_WRONLY;
  } else if (rw == GENERIC_READ) {
    *flags |= O_RDONLY;
  } else {
    *flags |= O_PATH;
  }
  if (creation_disposition == CREATE_ALWAYS) {
    *flags |= O_CREAT | O_TRUNC;
  } else if (creation_disposition == CREATE_NEW) {
    *flags |= O_CREAT | O_EXCL;
  } else if (creation_disposition != OPEN_EXISTING) {
    return false;
  }
  return true;
}

// fallocate(2) with `mode` over [offset, offset + length), retried when a
// signal interrupts it: 0, or the errno value of its failure.
inline int Fallocate(int fd, int mode, uint64_t offset, uint64_t length) {
  int result;
  do {
    result = fallocate(fd, mode, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) == 0
                 ? 0
                 : errno;
  } while (result == EINTR);
  return result;
}

#endif  // PLATFORM_POSIX_HANDLE_H_
