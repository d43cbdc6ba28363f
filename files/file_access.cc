#include "files/file_access.h"

#include <cstdlib>

#include "files/patch_format.h"

ProbeBlockMemory HeapProbeBlock() { return {std::malloc, std::free}; }

namespace {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE StoreOpenResult(HANDLE* slot, HANDLE result) {
  *slot = result == INVALID_HANDLE_VALUE ? nullptr : result;
  return *slot;
}

}  // namespace

HANDLE FileHandle::OpenExisting(const char* name, DWORD access) {
  return StoreOpenResult(
      &handle, CreateFileA(name, access, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

HANDLE FileHandle::CreateAlways(const char* name) {
  return StoreOpenResult(&handle,
                         CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr,
                                     CREATE_ALWAYS, 0, nullptr));
}

bool MoveFilePosition(HANDLE handle, int64_t distance, DWORD move_method,
                      uint64_t* position) {
  const uint64_t bits = static_cast<uint64_t>(distance);
  LONG high = static_cast<LONG>(HighHalf(bits));
  const DWORD low = SetFilePointer(handle, static_cast<LONG>(LowHalf(bits)),
                                   &high, move_method);
  // All ones in the low half is also a valid position; only the error code
  // tells a failure apart.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    return false;
  }
  if (position != nullptr)
    *position = JoinHalves(static_cast<DWORD>(high), low);
  return true;
}

bool QueryFileLength(HANDLE handle, uint64_t* length, ProbeBlockMemory memory) {
  uint64_t saved = 0;
  const bool positioned = MoveFilePosition(handle, 0, FILE_CURRENT, &saved);
  uint64_t found = 0;
  bool known = MoveFilePosition(handle, 0, FILE_END, &found);
  if (!known) known = ProbeFileLength(handle, &found, memory);
  // A handle left elsewhere would be read from the wrong place.
  if (!known || !positioned ||
      !MoveFilePosition(handle, static_cast<int64_t>(saved), FILE_BEGIN)) {
    return false;
  }
  *length = found;
  return true;
}

bool QueryRecordedSize(HANDLE handle, uint64_t* size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  *size = JoinHalves(info.nFileSizeHigh, info.nFileSizeLow);
  return true;
}

bool QueryLastWriteTime(HANDLE handle, uint64_t* time) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  *time = JoinHalves(info.ftLastWriteTime.dwHighDateTime,
                     info.ftLastWriteTime.dwLowDateTime);
  return true;
}

bool ProbeFileLength(HANDLE handle, uint64_t* length, ProbeBlockMemory memory) {
  char* const block = static_cast<char*>(memory.allocate(kProbeBlockSize));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // First 4096-byte boundary strictly above the block's start.
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  char* const buffer = block + (4096 - start % 4096);

  bool found = true;
  uint64_t candidate = 0;
  for (int bit = 62; bit >= 0; --bit) {
    const uint64_t probe = candidate | (static_cast<uint64_t>(1) << bit);
    if (!MoveFilePosition(handle, static_cast<int64_t>(probe), FILE_BEGIN)) {
      found = false;  // cannot be positioned: no length to be had by reading
      break;
    }
    DWORD count = 0;
    if (!ReadFile(handle, buffer, BlockSize, &count, nullptr)) {
      found = false;  // a failed read says nothing of what lies there
      break;
    }
    if (count == BlockSize) {
      candidate = probe;
    } else if (count > 0) {
      candidate = probe + count;  // a short read has met the end
      break;
    }
  }
  if (found && candidate == 0) {
    // No probe position is 0: a file of one byte is found only here.
    DWORD count = 0;
    found = MoveFilePosition(handle, 0, FILE_BEGIN) &&
            ReadFile(handle, buffer, BlockSize, &count, nullptr);
    if (count > 0) candidate = count;
  }
  memory.release(block);
  if (found) *length = candidate;
  return found;
}

bool WriteAll(HANDLE handle, const void* data, DWORD count) {
  DWORD written = 0;
  return WriteFile(handle, data, count, &written, nullptr) && written == count;
}

bool ReadAll(HANDLE handle, void* data, DWORD count, DWORD* read) {
  DWORD done = 0;
  while (done < count) {
    DWORD n = 0;
    const BOOL ok = ReadFile(handle, static_cast<char*>(data) + done,
                             count - done, &n, nullptr);
    done += n;
    if (!ok) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      *read = done;
      return false;
    }
    if (n == 0) break;
  }
  *read = done;
  return true;
}

bool IsSameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia;
  BY_HANDLE_FILE_INFORMATION ib;
  if (!GetFileInformationByHandle(a, &ia) ||
      !GetFileInformationByHandle(b, &ib)) {
    return false;
  }
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

bool NameIsOpenFile(const char* name, HANDLE handle) {
  // A query-only open: needs no read access and never blocks on a FIFO.
  const HANDLE other =
      CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool same = IsSameFile(other, handle);
  CloseHandle(other);
  return same;
}

FileKind KindOfFile(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: {
      uint64_t length = 0;
      return QueryDiskLength(handle, &length) ? FileKind::kDisk
                                              : FileKind::kRegular;
    }
    case FILE_TYPE_CHAR:
      return FileKind::kCharacterDevice;
    case FILE_TYPE_PIPE:
      return FileKind::kPipe;
    default:
      return FileKind::kOther;
  }
}

FileKind KindOfName(const char* name) {
  const HANDLE query =
      CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (query == INVALID_HANDLE_VALUE) return FileKind::kMissing;
  const FileKind kind = KindOfFile(query);
  CloseHandle(query);
  return kind;
}

NamedFile::NamedFile(const char* name) {
  const HANDLE query =
      CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (query == INVALID_HANDLE_VALUE) return;
  kind_ = KindOfFile(query);
  identified_ = GetFileInformationByHandle(query, &info_) != FALSE;
  CloseHandle(query);
}

bool NamedFile::Is(HANDLE handle) const {
  BY_HANDLE_FILE_INFORMATION other;
  return identified_ && GetFileInformationByHandle(handle, &other) &&
         other.dwVolumeSerialNumber == info_.dwVolumeSerialNumber &&
         other.nFileIndexHigh == info_.nFileIndexHigh &&
         other.nFileIndexLow == info_.nFileIndexLow;
}

bool QueryDiskLength(HANDLE handle, uint64_t* length) {
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info,
                       sizeof info, &returned, nullptr)) {
    return false;
  }
  *length = static_cast<uint64_t>(info.Length.QuadPart);
  return true;
}
