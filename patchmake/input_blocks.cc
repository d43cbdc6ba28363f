#include "patchmake/input_blocks.h"

#include <cstring>

#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"

namespace {

// Files that are read come in chunks of many blocks: fewer system calls.
constexpr uint32_t kChunkSize = 16 * BlockSize;
uint8_t target_chunk[kChunkSize];
uint8_t base_chunk[kChunkSize];
uint8_t base_block[BlockSize];  // the base's last bytes, filled up

}  // namespace

InputBlocks::InputBlocks(HANDLE target, HANDLE base, uint64_t target_length)
    : target_handle_(target),
      base_handle_(base),
      target_length_(target_length) {
  target_chunk_.bytes = target_chunk;
  base_chunk_.bytes = base_chunk;
}

InputBlocks::Result InputBlocks::Next() {
  if (started_) offset_ += BlockSize;
  started_ = true;
  const uint64_t left = offset_ < target_length_ ? target_length_ - offset_ : 0;
  const uint32_t expected =
      left < BlockSize ? static_cast<uint32_t>(left) : BlockSize;
  const uint8_t* target_bytes = nullptr;
  if (!ChunkBlock(target_handle_, &target_chunk_, &target_bytes, &count_)) {
    SetLastError(target_chunk_.error);
    return kTargetFailed;
  }
  const uint8_t* base_bytes = nullptr;
  uint32_t base_count = 0;
  if (!ChunkBlock(base_handle_, &base_chunk_, &base_bytes, &base_count)) {
    SetLastError(base_chunk_.error);
    return kBaseFailed;
  }
  target_ = target_bytes;
  if (count_ != expected) return kTargetWrongLength;
  if (count_ == 0) return kEnd;
  if (base_count == count_) {
    base_ = base_bytes;
    return kBlock;
  }
  // Behind the base's end every target byte must differ, whatever its
  // value: no byte equals its complement.
  std::memcpy(base_block, base_bytes, base_count);
  for (uint32_t p = base_count; p < count_; ++p) {
    base_block[p] = static_cast<uint8_t>(~target_[p]);
  }
  base_ = base_block;
  return kBlock;
}

// The same bytes and the same failures as a read of BlockSize bytes at
// each block's offset: a chunk that ended short ends every block behind it.
bool InputBlocks::ChunkBlock(HANDLE handle, Chunk* chunk, const uint8_t** bytes,
                             uint32_t* count) {
  if (!chunk->read || offset_ - chunk->start >= kChunkSize ||
      offset_ < chunk->start) {
    if (chunk->read && !chunk->failed &&
        chunk->count < offset_ - chunk->start) {
      // Ended before this block: so does every later read, as a read of
      // the block would find.
      *bytes = chunk->bytes;
      *count = 0;
      return true;
    }
    DWORD delivered = 0;
    // A pipe (BASE) may deliver less than asked before its end on Windows.
    chunk->failed = !ReadAll(handle, chunk->bytes, kChunkSize, &delivered);
    chunk->error = chunk->failed ? GetLastError() : NO_ERROR;
    chunk->start = offset_;
    chunk->count = delivered;
    chunk->read = true;
  }
  const uint32_t at = static_cast<uint32_t>(offset_ - chunk->start);
  const uint32_t left = chunk->count > at ? chunk->count - at : 0;
  *bytes = chunk->bytes + (left != 0 ? at : 0);
  *count = left < BlockSize ? left : BlockSize;
  return !(chunk->failed && left < BlockSize);
}
