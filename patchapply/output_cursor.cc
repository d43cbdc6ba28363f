/*
 * Sums a result and carries it to the output chunk by chunk. PutChunk chooses the way: a dry run
 * writes nothing, a new file goes through WriteLeavingHoles, in place just the spans gathered by
 * MarkChanged go out, and other outputs get the whole chunk. MarkChanged must see the same buffer
 * before its PutChunk. Writes go through WriteSpan, which places them relative to position_, so
 * position_ moves on only after the chunk is written.
 */
#include "patchapply/output_cursor.h"

#include <cstring>

#include "cli/report.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/file_holes.h"

bool OutputCursor::Fail(const char* what) {
  failure_ = SystemFailure(what, name_, GetLastError());
  return false;
}

bool OutputCursor::WriteSpan(const uint8_t* chunk, uint32_t from, uint32_t to) {
  const uint64_t at = position_ + from;
  // Skipped zeros, holes and unchanged spans move the target on but not the handle; a seek is
  // spent only when the two differ.
  if (handle_position_ != at) {
    if (!MoveFilePosition(output_, static_cast<int64_t>(at), FILE_BEGIN)) {
      return Fail("cannot seek in");
    }
    handle_position_ = at;
  }
  if (!written_) {
    written_ = true;
    if (before_first_write_ != nullptr) before_first_write_(context_);
  }
  if (!WriteAll(output_, chunk + from, to - from)) return Fail("cannot write");
  handle_position_ += to - from;
  return true;
}

namespace {

constexpr uint32_t kHoleBlock = kFileSystemBlock;

bool IsZeroBlock(const uint8_t* bytes) {
  // Compares the block with itself one byte further on: if each byte equals its neighbour and the
  // first is 0, all are 0.
  return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, kHoleBlock - 1) == 0;
}

}  // namespace

bool OutputCursor::WriteLeavingHoles(const uint8_t* chunk, uint32_t count) {
  uint32_t from = 0;  // bytes before it are written or left out
  // Distance to the next block boundary of the output: with blocks of 4096 bytes, position 5000
  // gives 3192, and a position on a boundary gives 0.
  uint32_t p =
      static_cast<uint32_t>((kHoleBlock - position_ % kHoleBlock) % kHoleBlock);
  // `p` can start beyond a short chunk; the first test keeps the unsigned `count - p` from
  // wrapping.
  while (p <= count && count - p >= kHoleBlock) {
    if (!IsZeroBlock(chunk + p)) {
      p += kHoleBlock;
      continue;
    }
    uint32_t q = p + kHoleBlock;
    while (count - q >= kHoleBlock && IsZeroBlock(chunk + q)) q += kHoleBlock;
    if (p > from && !WriteSpan(chunk, from, p)) return false;
    // Space reserved for the run is given back; where it cannot be, the
    // run still reads as zeros.
    FILE_ZERO_DATA_INFORMATION run;
    run.FileOffset.QuadPart = static_cast<int64_t>(position_ + p);
    run.BeyondFinalZero.QuadPart = static_cast<int64_t>(position_ + q);
    DWORD returned = 0;
    DeviceIoControl(output_, FSCTL_SET_ZERO_DATA, &run, sizeof run, nullptr, 0,
                    &returned, nullptr);
    from = q;
    p = q;
  }
  return count == from || WriteSpan(chunk, from, count);
}

void OutputCursor::SkipZeros(uint64_t count) {
  crc_ = UpdateCrc32Zeros(count, crc_);
  position_ += count;
}

bool OutputCursor::MarkChanged(const uint8_t* chunk, uint32_t from,
                               uint32_t to) {
  if (output_ == nullptr || !in_place_) return true;
  // After a span ending at 100, one from 4196 is joined (gap 4096), while one from 4197 sends the
  // first out.
  if (has_span_ && from - span_to_ <= kJoinGap) {
    span_to_ = to;
    return true;
  }
  if (has_span_ && !WriteSpan(chunk, span_from_, span_to_)) return false;
  has_span_ = true;
  span_from_ = from;
  span_to_ = to;
  return true;
}

bool OutputCursor::PutChunk(const uint8_t* chunk, uint32_t count) {
  crc_ = UpdateCrc32(chunk, count, crc_);
  if (output_ != nullptr) {
    if (new_file_) {
      if (!WriteLeavingHoles(chunk, count)) return false;
    } else if (!in_place_) {
      if (!WriteSpan(chunk, 0, count)) return false;
    } else if (has_span_) {
      has_span_ = false;
      if (!WriteSpan(chunk, span_from_, span_to_)) return false;
    }
  }
  position_ += count;
  return true;
}
