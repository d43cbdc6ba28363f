#include "filecalls/input_blocks.h"

#include "files/crc32.h"
#include "files/file_access.h"
#include "files/patch_format.h"

namespace {

// A base that is not a regular file (a pipe) has no length to measure, and
// no holes.
HoleAwareReader BaseReader(HANDLE base, AllocatedRangesQuery query) {
  uint64_t length = 0;
  if (IsRegularFile(base) && QueryFileLength(base, &length)) {
    return HoleAwareReader(base, length, query);
  }
  return HoleAwareReader(base);
}

}  // namespace

InputBlocks::InputBlocks(InputChunks* chunks, HANDLE target, HANDLE base,
                         uint64_t target_length, AllocatedRangesQuery query)
    : target_length_(target_length),
      target_reader_(target, target_length, query),
      base_reader_(BaseReader(base, query)) {
  target_chunk_.bytes = chunks->target;
  base_chunk_.bytes = chunks->base;
  base_length_known_ = KindOfFile(base) != FileKind::kPipe &&
                       QueryFileLength(base, &base_length_);
}

uint64_t InputBlocks::EqualHoles() {
  if (offset_ >= target_length_) return 0;
  const HoleMap::Extent target = target_reader_.holes().At(offset_);
  if (!target.hole) return 0;
  const HoleMap::Extent base = base_reader_.holes().At(offset_);
  if (!base.hole) return 0;
  uint64_t end = target.end < base.end ? target.end : base.end;
  if (end > target_length_) end = target_length_;
  // Blocks are where records are cut: only whole ones are passed over.
  return (end - offset_) / BlockSize * BlockSize;
}

InputBlocks::Result InputBlocks::Next() {
  offset_ = next_offset_;
  zero_count_ = EqualHoles();
  if (zero_count_ != 0) {
    next_offset_ = offset_ + zero_count_;
    count_ = 0;
    return kZeros;
  }
  next_offset_ = offset_ + BlockSize;
  const uint64_t left = offset_ < target_length_ ? target_length_ - offset_ : 0;
  const uint32_t expected =
      left < BlockSize ? static_cast<uint32_t>(left) : BlockSize;
  const uint8_t* target_bytes = nullptr;
  if (!ChunkBlock(&target_reader_, &target_chunk_, &target_bytes, &count_)) {
    SetLastError(target_chunk_.error);
    return kTargetFailed;
  }
  const uint8_t* base_bytes = nullptr;
  uint32_t base_count = 0;
  if (!ChunkBlock(&base_reader_, &base_chunk_, &base_bytes, &base_count)) {
    SetLastError(base_chunk_.error);
    return kBaseFailed;
  }
  target_ = target_bytes;
  if (count_ != expected) return kTargetWrongLength;
  if (count_ == 0) {
    uint64_t size = 0;
    if (!target_reader_.holes().HolesStillStand(&size)) {
      return kTargetWrongLength;
    }
    return base_reader_.holes().HolesStillStand(&size) ? kEnd : kBaseCutShort;
  }
  base_ = base_bytes;
  base_count_ = base_count < count_ ? base_count : count_;
  return kBlock;
}

// The same bytes and the same failures as a read of BlockSize bytes at
// each block's offset: a chunk that ended short ends every block behind it.
bool InputBlocks::ChunkBlock(HoleAwareReader* reader, Chunk* chunk,
                             const uint8_t** bytes, uint32_t* count) {
  if (!chunk->read || offset_ - chunk->start >= kInputChunkSize ||
      offset_ < chunk->start) {
    if (chunk->read && !chunk->failed && chunk->count < kInputChunkSize) {
      // Ended before this block: so does every later read, as a read of
      // the block would find.
      *bytes = chunk->bytes;
      *count = 0;
      return true;
    }
    DWORD delivered = 0;
    chunk->failed =
        !reader->Read(offset_, chunk->bytes, kInputChunkSize, &delivered);
    chunk->error = chunk->failed ? GetLastError() : NO_ERROR;
    chunk->start = offset_;
    chunk->count = delivered;
    chunk->read = true;
    if (chunk == &base_chunk_) SumBaseBytes(offset_, chunk->bytes, delivered);
  }
  const uint32_t at = static_cast<uint32_t>(offset_ - chunk->start);
  const uint32_t left = chunk->count > at ? chunk->count - at : 0;
  *bytes = chunk->bytes + (left != 0 ? at : 0);
  *count = left < BlockSize ? left : BlockSize;
  return !(chunk->failed && left < BlockSize);
}

void InputBlocks::SumBaseBytes(uint64_t start, const uint8_t* bytes,
                               uint64_t count) {
  if (!sum_base_) return;
  // Blocks passed over between two chunks are holes of the base: zeros.
  if (start > base_summed_to_) {
    base_crc_ = UpdateCrc32Zeros(start - base_summed_to_, base_crc_);
    base_summed_to_ = start;
  }
  const uint64_t end = start + count;
  if (end <= base_summed_to_) return;
  const uint64_t skip = base_summed_to_ - start;
  base_crc_ = bytes == nullptr
                  ? UpdateCrc32Zeros(end - base_summed_to_, base_crc_)
                  : UpdateCrc32(bytes + skip, static_cast<size_t>(count - skip),
                                base_crc_);
  base_summed_to_ = end;
}

InputBlocks::Result InputBlocks::FinishBase(uint64_t* length, uint32_t* crc) {
  ReadThroughHoles rest;
  rest.length_known = base_length_known_;
  rest.length = base_length_;
  rest.buffer = base_chunk_.bytes;
  rest.buffer_size = kInputChunkSize;
  rest.take = [](void* user, uint64_t offset, const uint8_t* bytes,
                 uint64_t count) {
    static_cast<InputBlocks*>(user)->SumBaseBytes(offset, bytes, count);
  };
  rest.user = this;
  uint64_t at = base_summed_to_;
  const ReadThroughHoles::Result read = rest.Run(&base_reader_, &at);
  if (read == ReadThroughHoles::kReadFailed) return kBaseFailed;
  if (read == ReadThroughHoles::kGoesOn) {
    *length = base_length_;
    return kBaseWrongLength;
  }
  *length = base_summed_to_;
  *crc = base_crc_;
  return kEnd;
}
