#include "patchapply/output_cursor.h"

#include <cstring>

#include "patchlib/crc32.h"
#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"
#include "patchlib/report.h"

namespace {

// A dense patch would otherwise cost a write per record.
uint8_t record_block[BlockSize];

}  // namespace

bool OutputCursor::Fail(const char* what) {
  failure_ = SystemFailure(what, name_, GetLastError());
  return false;
}

bool OutputCursor::MoveHandle(uint64_t position) {
  if (handle_position_ == position) return true;
  if (!MoveFilePosition(output_, static_cast<int64_t>(position), FILE_BEGIN)) {
    return Fail("cannot seek in");
  }
  handle_position_ = position;
  return true;
}

bool OutputCursor::Write(const uint8_t* data, uint32_t count) {
  if (!written_) {
    written_ = true;
    if (before_first_write_ != nullptr) before_first_write_(context_);
  }
  if (!WriteAll(output_, data, count)) return Fail("cannot write");
  handle_position_ += count;
  return true;
}

bool OutputCursor::SumOnly(const uint8_t* data, uint32_t count) {
  crc_ = UpdateCrc32(data, count, crc_);
  position_ += count;
  return true;
}

bool OutputCursor::AddRecord(const uint8_t* data, uint32_t count) {
  if (output_ == nullptr) return SumOnly(data, count);
  if (BlockSize - pending_ < count && !CatchUp()) return false;
  std::memcpy(record_block + pending_, data, count);
  pending_ += count;
  position_ += count;
  return true;
}

bool OutputCursor::AddCopied(const uint8_t* data, uint32_t count) {
  if (output_ == nullptr) return SumOnly(data, count);
  // The records before this stretch go out first, in file order: gathered
  // bytes always belong just before the position.
  if (pending_ != 0 && !CatchUp()) return false;
  crc_ = UpdateCrc32(data, count, crc_);
  if (!in_place_ && !Write(data, count)) return false;
  position_ += count;
  return true;
}

bool OutputCursor::CatchUp() {
  if (output_ == nullptr) return true;
  if (pending_ != 0) {
    const uint32_t count = pending_;
    pending_ = 0;
    crc_ = UpdateCrc32(record_block, count, crc_);
    if (!MoveHandle(position_ - count) || !Write(record_block, count)) {
      return false;
    }
  }
  return MoveHandle(position_);
}
