#include "lib/difference_scan_neon.h"

#if defined(DIFFERENCE_SCAN_HAVE_NEON)

#include <arm_neon.h>

namespace ptcore {
namespace {

// NEON has no byte mask like SSE2's movemask: narrowing each 16-bit pair of
// compare results by 4 bits leaves 4 bits per byte in one 64-bit word, all
// ones where the bytes are equal.
uint64_t EqualNibbles(const uint8_t* target, const uint8_t* base) {
  const uint8x16_t equal = vceqq_u8(vld1q_u8(target), vld1q_u8(base));
  const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(equal), 4);
  return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
}

uint32_t FirstSetNibble(uint64_t x) {
  return static_cast<uint32_t>(__builtin_ctzll(x)) / 4;
}

}  // namespace

uint32_t SkipEqualNeon(const uint8_t* target, const uint8_t* base, uint32_t p,
                       uint32_t end) {
  while (end - p >= 64) {
    const uint8x16_t e0 = vceqq_u8(vld1q_u8(target + p), vld1q_u8(base + p));
    const uint8x16_t e1 =
        vceqq_u8(vld1q_u8(target + p + 16), vld1q_u8(base + p + 16));
    const uint8x16_t e2 =
        vceqq_u8(vld1q_u8(target + p + 32), vld1q_u8(base + p + 32));
    const uint8x16_t e3 =
        vceqq_u8(vld1q_u8(target + p + 48), vld1q_u8(base + p + 48));
    const uint8x16_t all = vandq_u8(vandq_u8(e0, e1), vandq_u8(e2, e3));
    const uint8x8_t folded = vand_u8(vget_low_u8(all), vget_high_u8(all));
    if (vget_lane_u64(vreinterpret_u64_u8(folded), 0) != ~uint64_t{0}) break;
    p += 64;
  }
  for (; end - p >= 16; p += 16) {
    const uint64_t equal = EqualNibbles(target + p, base + p);
    if (equal != ~uint64_t{0}) return p + FirstSetNibble(~equal);
  }
  return p;
}

uint32_t SkipDifferingNeon(const uint8_t* target, const uint8_t* base,
                           uint32_t p, uint32_t end) {
  for (; end - p >= 16; p += 16) {
    const uint64_t equal = EqualNibbles(target + p, base + p);
    if (equal != 0) return p + FirstSetNibble(equal);
  }
  return p;
}

}  // namespace ptcore

#endif  // DIFFERENCE_SCAN_HAVE_NEON
