#include "files/patch_reader.h"

#include <cstring>

#include "files/crc32.h"
#include "files/file_access.h"
#include "files/patch_validation.h"

void PatchReader::LimitAndSum(uint64_t limit) {
  left_ = limit;
  sum_ = true;
  BuildCrc32Table();
}

bool PatchReader::Refill() {
  if (ended_) return false;
  const DWORD want =
      left_ < buffer_size_ ? static_cast<DWORD>(left_) : buffer_size_;
  DWORD count = 0;
  if (want != 0 && !ReadAll(handle_, buffer_, want, &count)) {
    error_ = GetLastError();
    failed_ = true;
    ended_ = true;  // the bytes that came before the failure still count
  }
  // Only the end of the file reads short.
  if (count < want || want == 0) ended_ = true;
  left_ -= count;
  if (sum_) checksum_ = UpdateCrc32(buffer_, count, checksum_);
  if (judge_ != nullptr) judge_->Accept(buffer_, count);
  next_ = 0;
  end_ = count;
  return count != 0;
}

uint32_t PatchReader::Take(uint8_t* out, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    if (next_ == end_ && !Refill()) break;
    uint32_t piece = end_ - next_;
    if (piece > count - done) piece = count - done;
    if (out != nullptr) std::memcpy(out + done, buffer_ + next_, piece);
    next_ += piece;
    done += piece;
  }
  position_ += done;
  return done;
}

uint32_t PatchReader::TakeBuffered(const uint8_t** bytes) {
  if (next_ == end_ && !Refill()) return 0;
  const uint32_t count = end_ - next_;
  *bytes = buffer_ + next_;
  next_ = end_;
  position_ += count;
  return count;
}

uint32_t PatchReader::ReadHeader(uint64_t* target_length) {
  uint8_t field[kHeaderSize];
  const uint32_t count = Take(field, kHeaderSize);
  *target_length = MergeLowBytes(0, field, count);
  return count;
}

void PatchReader::ReadRecord(uint8_t* data, RecordFields* record) {
  *record = RecordFields();
  uint8_t field[kOffsetSize];
  record->offset_count = Take(field, kOffsetSize);
  record->offset = MergeLowBytes(kNoOffset, field, record->offset_count);
  if (record->offset_count < kOffsetSize || record->offset == kNoOffset) {
    return;
  }
  uint8_t code = 0;
  if (Take(&code, kLengthCodeSize) != kLengthCodeSize) return;
  record->has_length_code = true;
  record->length = DecodeLengthCode(code);
  record->data_count = Take(data, record->length);
}

bool PatchReader::MoreBehindLimit() {
  if (handle_ == nullptr) return false;
  uint8_t byte = 0;
  DWORD count = 0;
  if (!ReadFile(handle_, &byte, 1, &count, nullptr)) {
    error_ = GetLastError();
    failed_ = true;
    return true;
  }
  return count != 0;
}

bool PatchReader::ReadBehindLimit(uint8_t* out, uint32_t count) {
  if (handle_ == nullptr) return false;
  DWORD delivered = 0;
  if (!ReadAll(handle_, out, count, &delivered)) {
    error_ = GetLastError();
    failed_ = true;
    return false;
  }
  return delivered == count;
}
