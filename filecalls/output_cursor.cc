/*
 * Takes result bytes by offset and routes them by kind of output: straight to the span writer, or
 * first through a scan that cuts out aligned zero blocks and hands over the stretches between
 * them.
 */
#include "filecalls/output_cursor.h"

#include <cstring>

#include "files/failure_text.h"
#include "files/file_access.h"
#include "files/file_holes.h"

bool OutputCursor::Fail(const char* what) {
  failure_ = SystemFailure(what, name_, GetLastError());
  return false;
}

bool OutputCursor::WriteSpan(uint64_t offset, const uint8_t* bytes,
                             uint32_t count) {
  // The position is tracked here instead of asked for, so anything else that moves this handle
  // would misplace the next write.
  if (handle_position_ != offset) {
    if (!MoveFilePosition(output_, static_cast<int64_t>(offset), FILE_BEGIN)) {
      return Fail("cannot seek in");
    }
    handle_position_ = offset;
  }
  // Comes after the seek, so a failed seek does not trigger the callback.
  if (!written_) {
    written_ = true;
    if (before_first_write_ != nullptr) before_first_write_(context_);
  }
  if (!WriteAll(output_, bytes, count)) return Fail("cannot write");
  handle_position_ += count;
  return true;
}

namespace {

constexpr uint32_t kHoleBlock = kFileSystemBlock;

bool IsZeroBlock(const uint8_t* bytes) {
  // With the first byte zero, comparing the block with itself shifted by one proves each byte
  // equal to its neighbour.
  return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, kHoleBlock - 1) == 0;
}

}  // namespace

bool OutputCursor::WriteLeavingHoles(uint64_t offset, const uint8_t* bytes,
                                     uint32_t count) {
  // p starts at the first block boundary of the file, not of the buffer: with 4096-byte blocks,
  // offset 5000 gives p = 3192, file position 8192.
  uint32_t from = 0;  // bytes before it are written or left out
  uint32_t p =
      static_cast<uint32_t>((kHoleBlock - offset % kHoleBlock) % kHoleBlock);
  // p can lie beyond a short span; testing that first keeps the unsigned subtraction from
  // wrapping.
  while (p <= count && count - p >= kHoleBlock) {
    if (!IsZeroBlock(bytes + p)) {
      p += kHoleBlock;
      continue;
    }
    uint32_t q = p + kHoleBlock;
    while (count - q >= kHoleBlock && IsZeroBlock(bytes + q)) q += kHoleBlock;
    if (p > from && !WriteSpan(offset + from, bytes + from, p - from)) {
      return false;
    }
    // Space reserved for the run is given back; where it cannot be, the
    // run still reads as zeros.
    FILE_ZERO_DATA_INFORMATION run;
    run.FileOffset.QuadPart = static_cast<int64_t>(offset + p);
    run.BeyondFinalZero.QuadPart = static_cast<int64_t>(offset + q);
    DWORD returned = 0;
    DeviceIoControl(output_, FSCTL_SET_ZERO_DATA, &run, sizeof run, nullptr, 0,
                    &returned, nullptr);
    from = q;
    p = q;
  }
  return count == from || WriteSpan(offset + from, bytes + from, count - from);
}

bool OutputCursor::Write(uint64_t offset, const uint8_t* bytes,
                         uint32_t count) {
  return new_file_ ? WriteLeavingHoles(offset, bytes, count)
                   : WriteSpan(offset, bytes, count);
}
