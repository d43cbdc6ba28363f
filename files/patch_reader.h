// Reading a patch front to back through a large buffer: its bytes for
// patchapply's check and application, and field by field for patchlist's
// listing, which shows damaged fields as they are. Whether the bytes are
// sound is the judge's (files/patch_validation.h), never the reader's.
#ifndef FILES_PATCH_READER_H_
#define FILES_PATCH_READER_H_

#include <cstdint>

#include "files/patch_format.h"
#include "platform/win32_api.h"

// One record's fields as far as the patch delivered them. Fields come in
// file order; each is read only when the one before came whole.
struct RecordFields {
  uint32_t offset_count = 0;    // 0 to 8 offset bytes delivered
  uint64_t offset = kNoOffset;  // all ones, the delivered low bytes merged in
  bool has_length_code = false;
  uint32_t length = 0;      // decoded length code, 1 to MaxRunLength
  uint32_t data_count = 0;  // data bytes delivered
};

class PatchJudge;

class PatchReader {
 public:
  // Reads `handle` from its current position through `buffer`.
  PatchReader(HANDLE handle, uint8_t* buffer, uint32_t buffer_size)
      : handle_(handle), buffer_(buffer), buffer_size_(buffer_size) {}

  // Reads a patch held in memory: `count` bytes, the whole file from its
  // start. Nothing is summed, and nothing lies behind them.
  PatchReader(const uint8_t* bytes, uint32_t count)
      : handle_(nullptr),
        buffer_(const_cast<uint8_t*>(bytes)),
        buffer_size_(count),
        end_(count),
        ended_(true) {}

  // Before the first read: takes at most `limit` bytes from the file (the
  // bytes that another pass has already checked), and keeps checksum().
  void LimitAndSum(uint64_t limit);

  // Before the first read: every byte read from the file also goes to
  // `judge`, in file order, as it is read.
  void JudgeAll(PatchJudge* judge) { judge_ = judge; }

  // Before the first read: positions count from `position`, where the
  // reader starts within the patch file (the classic part of a checked
  // patch begins behind its envelope's header).
  void CountFrom(uint64_t position) { position_ = position; }

  // Copies up to `count` bytes to `out` (passes over them when `out` is
  // null); fewer only where the patch ends, the limit is reached or a read
  // fails.
  uint32_t Take(uint8_t* out, uint32_t count);

  // Every byte in the buffer, refilling it first when it is empty, at
  // *bytes: valid until the next read. 0 where the patch ends, the limit is
  // reached or a read fails.
  uint32_t TakeBuffered(const uint8_t** bytes);

  // The header: the target length with its delivered bytes (missing bytes
  // read as 0); returns how many of its 8 bytes came.
  uint32_t ReadHeader(uint64_t* target_length);

  // The next record. The offset is read first; the end of the records (no
  // offset byte), an offset cut short or an offset of all ones stop there.
  // The data go to `data`, which holds MaxRunLength bytes.
  void ReadRecord(uint8_t* data, RecordFields* record);

  // Bytes delivered so far: the patch position of the next byte.
  uint64_t position() const { return position_; }

  // Whether the patch stopped delivering because a read failed, and why.
  bool failed() const { return failed_; }
  DWORD error() const { return error_; }

  // The CRC-32 of every byte read from the file so far. Once the reader has
  // delivered everything up to its end or limit, two passes over the same
  // bytes give the same value.
  uint32_t checksum() const { return checksum_; }

  // After the limit has been reached: whether the file still holds bytes
  // behind it (one more read). A read that fails cannot say that nothing is
  // there: true, with failed() and error() saying why.
  bool MoreBehindLimit();

  // After the limit has been reached: the next `count` bytes of the file
  // (a checked patch's trailer), read as they are, not summed. True when
  // all came; a read that fails sets failed() and error().
  bool ReadBehindLimit(uint8_t* out, uint32_t count);

 private:
  bool Refill();

  HANDLE handle_;
  uint8_t* buffer_;
  uint32_t buffer_size_;
  uint64_t left_ = ~static_cast<uint64_t>(0);  // what the limit still allows
  bool sum_ = false;
  uint32_t next_ = 0;
  uint32_t end_ = 0;
  uint64_t position_ = 0;
  uint32_t checksum_ = 0;
  PatchJudge* judge_ = nullptr;
  bool ended_ = false;
  bool failed_ = false;
  DWORD error_ = NO_ERROR;
};

#endif  // FILES_PATCH_READER_H_
