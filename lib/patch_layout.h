// The bytes of a patch, in both forms, as the core reads and writes them.
// docs/patch_format.md is the description for people.
//
//   classic := target_length:u64 record*
//   record  := offset:u64 length_code:u8 data[n]   // code 0 means n = 256
//   checked := signature:8 version:u16 flags:u16 base_crc:u32
//              base_length:u64 target_length:u64 target_crc:u32
//              header_crc:u32                     // over the 36 bytes before
//              classic
//              end_mark:u64 classic_length:u64 classic_crc:u32
//              trailer_crc:u32                    // over the 20 bytes before
//
// All numbers little-endian; the loads and stores below are the only ones
// of the library and the programs (the device applier keeps its own). `offset`
// is absolute, in the target and in the base; everything between records is the
// base's bytes at the same offsets.
#ifndef PTCORE_PATCH_LAYOUT_H_
#define PTCORE_PATCH_LAYOUT_H_

#include <cstdint>

namespace ptcore {

// Unit of the maker's comparison: no record crosses a multiple of it.
constexpr uint32_t kBlockSize = 65536;

// The most data bytes one record carries.
constexpr uint32_t kMaxRunLength = 256;

constexpr uint32_t kClassicHeaderSize = 8;  // target length
constexpr uint32_t kOffsetSize = 8;
constexpr uint32_t kRecordOverhead = kOffsetSize + 1;  // and the length code
constexpr uint32_t kMaxRecordSize = kRecordOverhead + kMaxRunLength;

// An offset that no file reaches: in a checked patch the end mark, in a
// classic one a record beyond any target.
constexpr uint64_t kNoOffset = ~static_cast<uint64_t>(0);

// The checked form. Read as a classic header, the signature is a length of
// 2^63 or more (the top bit of its last byte), which no classic patch has.
constexpr uint8_t kSignature[8] = {0x50, 0x54, 0x43, 0x0D,
                                   0x0A, 0x1A, 0x0A, 0x8F};
// The longest target a classic header can say: its top bit marks the
// signature.
constexpr uint64_t kMaxClassicLength = (uint64_t{1} << 63) - 1;
constexpr uint32_t kEnvelopeHeaderSize = 40;
constexpr uint32_t kEnvelopeHeaderSummed = 36;  // bytes under header_crc
constexpr uint16_t kEnvelopeVersion = 1;
constexpr uint32_t kTrailerSize = 24;
constexpr uint32_t kTrailerSummed = 20;  // bytes under trailer_crc

// n (1 to 256) as stored: its low 8 bits, so 256 is stored as 0.
inline uint8_t EncodeLengthCode(uint32_t n) { return static_cast<uint8_t>(n); }

// A stored length code as a byte count: 1 to 255 as they are, 0 as 256.
inline uint32_t DecodeLengthCode(uint8_t code) {
  return code == 0 ? kMaxRunLength : code;
}

inline uint64_t LoadU64(const uint8_t* in) {
  return uint64_t{in[0]} | uint64_t{in[1]} << 8 | uint64_t{in[2]} << 16 |
         uint64_t{in[3]} << 24 | uint64_t{in[4]} << 32 | uint64_t{in[5]} << 40 |
         uint64_t{in[6]} << 48 | uint64_t{in[7]} << 56;
}

inline uint32_t LoadU32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 |
         uint32_t{in[3]} << 24;
}

inline uint16_t LoadU16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | in[1] << 8);
}

// `value` with its low `count` bytes (0 to 8) replaced by those at `in`:
// a field read short, its missing high-order bytes kept as they were.
inline uint64_t MergeLowBytes(uint64_t value, const uint8_t* in,
                              uint32_t count) {
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    const uint64_t mask = uint64_t{0xFF} << (8 * i);
    value = (value & ~mask) | (uint64_t{in[i]} << (8 * i));
  }
  return value;
}

inline void StoreU64(uint64_t value, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void StoreU32(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void StoreU16(uint16_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace ptcore

#endif  // PTCORE_PATCH_LAYOUT_H_
