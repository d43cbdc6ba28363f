// The patch file: a header, then records back to back up to the end of the
// file. No magic, version, count, terminator or checksum.
//
//   patch  := header record*
//   header := target_length:u64                  // little-endian
//   record := offset:u64 length_code:u8 data[n]  // n = length_code, 0 means
//   256
//
// `offset` is absolute (in the target and in the base). Everything between
// records is the base's bytes at the same offsets. docs/patch_format.md says
// what patchmake promises about the records it writes.
#ifndef FILES_PATCH_FORMAT_H_
#define FILES_PATCH_FORMAT_H_

#include <cstdint>

// Unit of the maker's comparison, of the patcher's copy and of length probes.
constexpr uint32_t BlockSize = 65536;

// The most data bytes one record carries.
constexpr uint32_t MaxRunLength = 256;

constexpr uint32_t kHeaderSize = 8;      // target length
constexpr uint32_t kOffsetSize = 8;      // record offset
constexpr uint32_t kLengthCodeSize = 1;  // record length code
constexpr uint32_t kRecordOverhead = kOffsetSize + kLengthCodeSize;

// A header, one offset, one length code and one data byte: the smallest patch
// that holds a record.
constexpr uint64_t MinUsefulPatchSize = kHeaderSize + kRecordOverhead + 1;

// An offset that no file reaches. Readers preset each offset to it, so an
// offset read that delivers nothing leaves it and marks the end of records.
constexpr uint64_t kNoOffset = ~static_cast<uint64_t>(0);

// What ends a patch stream that stops part-way (patchmake's PATCH through a
// pipe, after a failure or a signal): kStreamCutSize bytes of all ones.
// Wherever the stream stopped, even inside a record, they finish the
// longest record (its offset; a length code of 0xFF and 255 data bytes; or
// up to 256 data bytes) and then give a whole offset of all ones, which no
// sound patch has; inside the header they make a target length beyond any
// file first. So what went out never passes for a shorter patch. Less than
// a pipe's atomic write (PIPE_BUF, 4096 bytes on Linux): one piece.
constexpr uint8_t kStreamCutByte = 0xFF;
constexpr uint32_t kStreamCutSize =
    kRecordOverhead + MaxRunLength + kOffsetSize;

// n (1 to 256) as stored: its low 8 bits, so 256 is stored as 0.
inline uint8_t EncodeLengthCode(uint32_t n) { return static_cast<uint8_t>(n); }

// A stored length code as a byte count: 1 to 255 as they are, 0 as 256.
inline uint32_t DecodeLengthCode(uint8_t code) {
  return code == 0 ? MaxRunLength : code;
}

// Little-endian 64-bit fields.
void StoreU64(uint64_t value, uint8_t out[8]);

// Inline, and in a form that compilers turn into one load: a patch of many
// small records reads one per record.
inline uint64_t LoadU64(const uint8_t in[8]) {
  return uint64_t{in[0]} | uint64_t{in[1]} << 8 | uint64_t{in[2]} << 16 |
         uint64_t{in[3]} << 24 | uint64_t{in[4]} << 32 | uint64_t{in[5]} << 40 |
         uint64_t{in[6]} << 48 | uint64_t{in[7]} << 56;
}

// Little-endian 32-bit fields, as a checked patch's CRCs and the journal's.
inline uint32_t LoadU32(const uint8_t in[4]) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 |
         uint32_t{in[3]} << 24;
}

inline void StoreU32(uint32_t value, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads the first `count` (0 to 8) little-endian bytes of a field into
// `value`, keeping the high-order bytes that did not come as they were.
uint64_t MergeLowBytes(uint64_t value, const uint8_t* in, uint32_t count);

#endif  // FILES_PATCH_FORMAT_H_
