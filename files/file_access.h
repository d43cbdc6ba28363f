// Opening, positioning and measuring files, through the Win32 calls of
// platform/win32_api.h. Nothing here prints: callers turn a null handle or a
// false result into a message, with GetLastError() for the reason.
#ifndef FILES_FILE_ACCESS_H_
#define FILES_FILE_ACCESS_H_

#include <cstddef>
#include <cstdint>

#include "platform/win32_api.h"

// One open file. Null while nothing is open or after a failed open; it never
// holds INVALID_HANDLE_VALUE. It does not close its handle: its owner does.
struct FileHandle {
  HANDLE handle = nullptr;

  // Opens an existing file with `access` (patchapply's second handle on a
  // base patched in place adds GENERIC_WRITE), sharing read, write and
  // delete, hinting that it is read front to back (as every file here is).
  // Returns the stored handle.
  HANDLE OpenExisting(const char* name, DWORD access = GENERIC_READ);

  // Creates the file for writing, or empties an existing one.
  HANDLE CreateAlways(const char* name);
};

// Joins and splits the two 32-bit halves that SetFilePointer works with.
inline uint64_t JoinHalves(DWORD high, DWORD low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}
inline DWORD HighHalf(uint64_t value) {
  return static_cast<DWORD>(value >> 32);
}
inline DWORD LowHalf(uint64_t value) { return static_cast<DWORD>(value); }

// SetFilePointer with one 64-bit distance. False on failure (GetLastError()
// says why); otherwise the new position goes to *position when given.
bool MoveFilePosition(HANDLE handle, int64_t distance, DWORD move_method,
                      uint64_t* position = nullptr);

// Where the probe block of ProbeFileLength comes from: the heap, or a
// test's own memory (none, to make the allocation fail; or placed).
struct ProbeBlockMemory {
  void* (*allocate)(size_t size);
  void (*release)(void* block);
};
ProbeBlockMemory HeapProbeBlock();

// The length of an open file; its position is the same afterwards. Asks the
// file for its end and, where that seek fails, finds the end by reading
// (ProbeFileLength). False when neither works: a handle that cannot be
// positioned at all, such as a pipe, has no length to give; false too when
// its position cannot be put back.
bool QueryFileLength(HANDLE handle, uint64_t* length,
                     ProbeBlockMemory memory = HeapProbeBlock());

// The size that the file system records for an open file, from its
// metadata, without a read or a seek. For a regular file it is its length;
// a file whose content is made as it is read says 0 (/proc) or 4096 (/sys)
// whatever it holds, which QueryFileLength reads past. False when it
// cannot be had (GetLastError() says why).
bool QueryRecordedSize(HANDLE handle, uint64_t* size);

// Finds the length by reading blocks of BlockSize at chosen positions, bit by
// bit from bit 62 down: the greatest position from which a whole block can be
// read, or the end met by a short read. Leaves the position wherever its last
// seek or read left it. False when a seek or a read fails (a failed read
// says nothing of where the end is) or the probe block cannot be allocated.
bool ProbeFileLength(HANDLE handle, uint64_t* length,
                     ProbeBlockMemory memory = HeapProbeBlock());

// Size of the probe block: one read of BlockSize fits behind the first
// 4096-byte boundary strictly above the block's start.
constexpr size_t kProbeBlockSize = 0x11000;

// Writes all `count` bytes at the current position; false (GetLastError()
// says why) when any of them did not go out.
bool WriteAll(HANDLE handle, const void* data, DWORD count);

// Reads until `count` bytes have come or the input ends; *read says how
// many came. A pipe may deliver less than asked before its end (on
// Windows), and its end may come as ERROR_BROKEN_PIPE: both are taken care
// of here. False (GetLastError() says why) when a read fails, with *read
// holding the bytes delivered before.
bool ReadAll(HANDLE handle, void* data, DWORD count, DWORD* read);

// When the file's bytes were last changed, in 100-nanosecond intervals
// since 1601 (Windows' FILETIME); false when it cannot be had.
bool QueryLastWriteTime(HANDLE handle, uint64_t* time);

// True when both handles are open on one file (links included).
bool IsSameFile(HANDLE a, HANDLE b);

// True when `name` exists and is the file open through `handle`.
bool NameIsOpenFile(const char* name, HANDLE handle);

// What a name or handle stands for. Only a regular file is ever replaced or
// removed, and only a regular file's length is ever set; a disk (block
// device) has a fixed length, and a pipe or socket cannot be positioned.
enum class FileKind {
  kMissing,  // the name cannot be looked at
  kRegular,
  kDisk,
  kCharacterDevice,
  kPipe,   // also a socket
  kOther,  // a folder, for one
};

FileKind KindOfFile(HANDLE handle);

// Looks without opening the file for reading or writing, so a FIFO is not
// waited for.
FileKind KindOfName(const char* name);

// What a name stands for, looked at once (as KindOfName looks) for every
// question that a run asks of it: its kind, and which file it is. Nothing
// stays open.
class NamedFile {
 public:
  NamedFile() = default;  // a name that stands for nothing
  explicit NamedFile(const char* name);

  FileKind kind() const { return kind_; }
  // Whether the name stood for the file open through `handle`
  // (NameIsOpenFile, as it was when looked at).
  bool Is(HANDLE handle) const;

 private:
  FileKind kind_ = FileKind::kMissing;
  bool identified_ = false;
  BY_HANDLE_FILE_INFORMATION info_{};
};

// The length of a disk; false for anything else (GetLastError() says why).
bool QueryDiskLength(HANDLE handle, uint64_t* length);

inline bool IsRegularFile(HANDLE handle) {
  return KindOfFile(handle) == FileKind::kRegular;
}

#endif  // FILES_FILE_ACCESS_H_
