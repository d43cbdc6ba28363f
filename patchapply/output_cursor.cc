#include "patchapply/output_cursor.h"

#include "patchlib/crc32.h"
#include "patchlib/file_access.h"
#include "patchlib/report.h"

bool OutputCursor::Fail(const char* what) {
  failure_ = SystemFailure(what, name_, GetLastError());
  return false;
}

bool OutputCursor::WriteSpan(const uint8_t* chunk, uint32_t from, uint32_t to) {
  const uint64_t at = position_ + from;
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

bool OutputCursor::MarkChanged(const uint8_t* chunk, uint32_t from,
                               uint32_t to) {
  if (output_ == nullptr || !in_place_) return true;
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
    if (!in_place_) {
      if (!WriteSpan(chunk, 0, count)) return false;
    } else if (has_span_) {
      has_span_ = false;
      if (!WriteSpan(chunk, span_from_, span_to_)) return false;
    }
  }
  position_ += count;
  return true;
}
