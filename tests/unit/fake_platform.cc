// The platform calls that the file access layer makes, on SimulatedFile.
#include "tests/unit/fake_platform.h"

#include <cerrno>
#include <cstring>

namespace {

// Answers the Win32 file calls from SimulatedFile objects in memory, a handle being the object's
// address. A test sets the fields for length, failures, ranges and content. The calls act on those
// fields, move the shared position and count seeks, reads and range queries, so the test can check
// afterwards how a file was used. A failing call leaves its code in this one variable, shared by
// all handles, until another call replaces it. A successful seek resets it to NO_ERROR, but a
// successful read leaves it as it was.
DWORD g_last_error = NO_ERROR;

SimulatedFile* Sim(HANDLE handle) {
  return static_cast<SimulatedFile*>(handle);
}

// The largest offset that a signed 64-bit position can hold.
constexpr uint64_t kMaxPosition = (static_cast<uint64_t>(1) << 63) - 1;

}  // namespace

DWORD SetFilePointer(HANDLE handle, LONG low, PLONG high, DWORD method) {
  SimulatedFile* file = Sim(handle);
  ++file->seeks;
  // A refused seek is still counted, and it leaves both the position and *high untouched.
  if (file->unseekable || (method == FILE_END && file->end_seek_fails)) {
    g_last_error = ESPIPE;
    return INVALID_SET_FILE_POINTER;
  }
  // With a high half, both halves are joined as unsigned bits, so a negative low cannot spread its
  // sign over the high one: high 1 and low -1 give 0x1FFFFFFFF. Without it, low alone is a signed
  // distance.
  const int64_t distance =
      high ? static_cast<int64_t>(
                 (static_cast<uint64_t>(static_cast<uint32_t>(*high)) << 32) |
                 static_cast<uint32_t>(low))
           : low;
  const uint64_t origin = method == FILE_BEGIN     ? 0
                          : method == FILE_CURRENT ? file->position
                                                   : file->length;
  // The sum wraps modulo 2^64, so negative distances work: 8 plus -8 gives 0. From 0, a distance
  // of -1 gives 2^64 - 1, so the one comparison below also catches targets before the start.
  const uint64_t target = origin + static_cast<uint64_t>(distance);
  if (target > kMaxPosition) {
    g_last_error = EINVAL;
    return INVALID_SET_FILE_POINTER;
  }
  file->position = target;
  if (high) *high = static_cast<LONG>(static_cast<uint32_t>(target >> 32));
  // A low half of 0xFFFFFFFF equals INVALID_SET_FILE_POINTER, so callers need this reset to tell
  // such a position from a failure.
  g_last_error = NO_ERROR;
  return static_cast<DWORD>(target);
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD read,
              LPOVERLAPPED) {
  SimulatedFile* file = Sim(handle);
  ++file->reads_made;
  file->last_buffer = buffer;
  DWORD n = 0;
  switch (file->reads) {
    case SimulatedFile::Reads::kAlwaysWhole:
      // Claims a full read without touching the buffer.
      n = count;
      break;
    case SimulatedFile::Reads::kAlwaysEmpty:
      n = 0;
      break;
    case SimulatedFile::Reads::kFail:
      *read = 0;
      g_last_error = EIO;
      return FALSE;
    case SimulatedFile::Reads::kRegular:
      // At or past the end n stays 0, and the read succeeds with no bytes.
      if (file->position < file->length) {
        const uint64_t left = file->length - file->position;
        n = left < count ? static_cast<DWORD>(left) : count;
      }
      break;
  }
  // Without content only the count is simulated and the buffer keeps its old bytes, which lets a
  // test use huge lengths without memory for them.
  if (file->content != nullptr &&
      file->reads == SimulatedFile::Reads::kRegular) {
    std::memcpy(buffer, file->content + file->position, n);
  }
  file->position += n;
  *read = n;
  return TRUE;
}

DWORD GetLastError() { return g_last_error; }
void SetLastError(DWORD code) { g_last_error = code; }

// Not used by the length query; present so that the layer links.
HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                   HANDLE) {
  g_last_error = ENOENT;
  return INVALID_HANDLE_VALUE;
}
BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
  *written = 0;
  g_last_error = EBADF;
  return FALSE;
}
BOOL CloseHandle(HANDLE) { return TRUE; }
// Only the size; a simulated file has no identity to compare.
BOOL GetFileInformationByHandle(HANDLE handle,
                                LPBY_HANDLE_FILE_INFORMATION info) {
  const SimulatedFile* file = Sim(handle);
  if (file->size_unknown) {
    g_last_error = EBADF;
    return FALSE;
  }
  // A negative recorded_size means that the metadata follows the length, while 0 is reported as a
  // real size.
  const uint64_t size = file->recorded_size < 0
                            ? file->length
                            : static_cast<uint64_t>(file->recorded_size);
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}
DWORD GetFileType(HANDLE handle) {
  return Sim(handle)->regular ? FILE_TYPE_DISK : FILE_TYPE_UNKNOWN;
}

// The allocated ranges that meet the range asked for, whole, as Windows
// gives them; nothing else (no disk length).
BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED) {
  SimulatedFile* file = Sim(handle);
  *returned = 0;
  if (code != FSCTL_QUERY_ALLOCATED_RANGES || !file->reports_ranges) {
    g_last_error = ENOTTY;
    return FALSE;
  }
  ++file->range_queries;
  const auto* asked = static_cast<const FILE_ALLOCATED_RANGE_BUFFER*>(in);
  const uint64_t from = static_cast<uint64_t>(asked->FileOffset.QuadPart);
  const uint64_t to = from + static_cast<uint64_t>(asked->Length.QuadPart);
  auto* ranges = static_cast<FILE_ALLOCATED_RANGE_BUFFER*>(out);
  DWORD capacity = out_size / static_cast<DWORD>(sizeof *ranges);
  if (capacity > file->ranges_per_answer) capacity = file->ranges_per_answer;
  DWORD count = 0;
  for (const SimulatedFile::Range& range : file->data) {
    // Both ranges are half-open, so touching is not meeting: a query from 4096 skips the range {0,
    // 4096}.
    if (range.end <= from || range.start >= to) continue;
    // Reached only when a further range meets the query, so an answer that exactly fills the
    // capacity still counts as complete. The ranges already stored stay valid, and *returned gives
    // their size in bytes.
    if (count == capacity) {
      g_last_error = ERROR_MORE_DATA;
      *returned = count * static_cast<DWORD>(sizeof *ranges);
      return FALSE;
    }
    ranges[count].FileOffset.QuadPart = static_cast<int64_t>(range.start);
    ranges[count].Length.QuadPart =
        static_cast<int64_t>(range.end - range.start);
    ++count;
  }
  *returned = count * static_cast<DWORD>(sizeof *ranges);
  return TRUE;
}
