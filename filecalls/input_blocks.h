// The target and the base, block by block, as the maker takes them. Both
// are read in chunks of many blocks: a read per block would cost a system
// call per 64 KiB of each file.
#ifndef FILECALLS_INPUT_BLOCKS_H_
#define FILECALLS_INPUT_BLOCKS_H_

#include <cstdint>

#include "files/file_holes.h"
#include "files/patch_format.h"
#include "platform/win32_api.h"

// Files that are read come in chunks of many blocks: fewer system calls.
constexpr uint32_t kInputChunkSize = 16 * BlockSize;

// Where the two files' chunks are read to: the caller's, for as long as
// the InputBlocks lives.
struct InputChunks {
  alignas(64) uint8_t target[kInputChunkSize];
  alignas(64) uint8_t base[kInputChunkSize];
};

class InputBlocks {
 public:
  enum Result {
    kBlock,              // the next pair of blocks is there
    kEnd,                // the target has ended at its length
    kTargetFailed,       // a read of the target failed (GetLastError())
    kBaseFailed,         // a read of the base failed (GetLastError())
    kTargetWrongLength,  // the target delivered fewer or more bytes
    kBaseCutShort,       // at the end: the base no longer holds a hole's zeros
    kBaseWrongLength,    // FinishBase: the base goes on behind its length
    kZeros  // zero_count() bytes, whole blocks, are holes in both files
  };

  // Both handles at position 0; exactly `target_length` bytes of the
  // target are delivered. Holes are read as zeros without a read, and
  // blocks that are holes in both files are not delivered at all.
  InputBlocks(InputChunks* chunks, HANDLE target, HANDLE base,
              uint64_t target_length,
              AllocatedRangesQuery query = QueryAllocatedRanges);

  // The next pair, as reads of BlockSize bytes at the block's offset would
  // give them: count() target bytes (BlockSize, less in the last block) and
  // the base's bytes at the same offsets, base_count() of them: fewer where
  // the base ends, and none in the blocks behind its end. After the last block
  // the target must deliver nothing more, or the result is kTargetWrongLength.
  // A failed read fails the block that it would have delivered. Before kEnd, a
  // file whose holes were taken as zeros must still be as long as measured
  // (HoleMap::HolesStillStand): the target, or kTargetWrongLength; the base,
  // or kBaseCutShort.
  Result Next();

  // Before the first Next: every byte that the base delivers goes into a
  // CRC-32 (its holes as zeros), for a checked patch's header.
  void SumBase() { sum_base_ = true; }

  // After kEnd: reads the base on to its end (behind the target length
  // nothing of it was needed) and gives its length and CRC-32. A base that
  // can be positioned is read up to the length it reports, and must end
  // there: one that goes on (a device such as /dev/zero, a file that grew)
  // gives kBaseWrongLength with that length in *length. kBaseFailed when a
  // read fails (GetLastError() says why); kEnd otherwise.
  Result FinishBase(uint64_t* length, uint32_t* crc);

  uint64_t zero_count() const { return zero_count_; }
  const uint8_t* target() const { return target_; }
  const uint8_t* base() const { return base_; }
  uint32_t count() const { return count_; }
  uint32_t base_count() const { return base_count_; }
  uint64_t offset() const { return offset_; }

 private:
  // One file's chunk of many blocks, read at once.
  struct Chunk {
    uint8_t* bytes;
    uint64_t start = 0;   // file offset of bytes[0]
    uint32_t count = 0;   // bytes delivered
    bool read = false;    // whether it holds a read at all
    bool failed = false;  // the read failed behind the delivered bytes
    DWORD error = NO_ERROR;
  };

  // The bytes of `chunk` at the current block's offset, at most BlockSize;
  // reads the next chunk first where needed. False when the read failed
  // within the block.
  bool ChunkBlock(HoleAwareReader* reader, Chunk* chunk, const uint8_t** bytes,
                  uint32_t* count);

  // The whole blocks from the current one on that are holes in both files.
  uint64_t EqualHoles();

  // The base's `count` bytes at `start` (zeros where `bytes` is null) into
  // its CRC-32, as far as they go beyond what it holds already.
  void SumBaseBytes(uint64_t start, const uint8_t* bytes, uint64_t count);

  uint64_t target_length_;
  HoleAwareReader target_reader_;
  HoleAwareReader base_reader_;
  Chunk target_chunk_;
  Chunk base_chunk_;

  uint64_t offset_ = 0;
  uint64_t next_offset_ = 0;
  uint64_t zero_count_ = 0;
  const uint8_t* target_ = nullptr;
  const uint8_t* base_ = nullptr;
  uint32_t count_ = 0;
  uint32_t base_count_ = 0;

  // The base's length as it reports it, where it can be positioned.
  bool base_length_known_ = false;
  uint64_t base_length_ = 0;

  bool sum_base_ = false;
  uint64_t base_summed_to_ = 0;
  uint32_t base_crc_ = 0;
};

#endif  // FILECALLS_INPUT_BLOCKS_H_
