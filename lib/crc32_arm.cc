// CRC-32 by folding with carry-less multiplication, the same method and
// constants as crc32_x86.cc (see there), with aarch64's PMULL and PMULL2 in
// place of PCLMULQDQ.
//
// This file alone is compiled for the crypto extension (CMakeLists.txt), so
// that the rest of the program runs on any aarch64 CPU and this code runs
// only where the start-up check found PMULL.
#include "lib/crc32_arm.h"

#include "lib/crc32.h"

#if defined(PTCORE_HAVE_CRC32_ARM)

#include <arm_neon.h>

#include "lib/cpu_features.h"

namespace ptcore {
namespace {

// Lanes folded in parallel: enough products in flight to hide the latency
// of PMULL.
constexpr size_t kLanes = 8;
constexpr size_t kStride = 16 * kLanes;

inline uint64x2_t Load(const uint8_t* p) {
  return vreinterpretq_u64_u8(vld1q_u8(p));
}

// The 128-bit carry-less product of the low (or high) halves of a and b.
inline uint64x2_t MulLow(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(
      vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 0)));
}
inline uint64x2_t MulHigh(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(
      vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}
// The low half of a times the high half of b.
inline uint64x2_t MulLowHigh(uint64x2_t a, uint64x2_t b) {
  return vreinterpretq_u64_p128(
      vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 1)));
}

// Moves `x` forward by the distance that `k` stands for and adds `y`.
inline uint64x2_t Fold(uint64x2_t x, uint64x2_t k, uint64x2_t y) {
  return veorq_u64(veorq_u64(MulLow(x, k), MulHigh(x, k)), y);
}

inline uint64x2_t Constants(uint64_t high, uint64_t low) {
  return vcombine_u64(vcreate_u64(low), vcreate_u64(high));
}

// x shifted right by `bytes` bytes, zeros coming in at the top.
template <int bytes>
inline uint64x2_t ShiftRightBytes(uint64x2_t x) {
  return vreinterpretq_u64_u8(
      vextq_u8(vreinterpretq_u8_u64(x), vdupq_n_u8(0), bytes));
}

// The CRC register (not complemented) of `count` bytes, a multiple of 16 and
// at least kStride, that follow the register `c`.
uint32_t FoldBlocks(const uint8_t* p, size_t count, uint32_t c) {
  const uint64x2_t k1024 =
      Constants(0x14a7fe880, 0x1e88ef372);                      // n = 992, 1056
  const uint64x2_t k128 = Constants(0x0ccaa009e, 0x1751997d0);  // n = 96, 160
  const uint64x2_t k64 = Constants(0, 0x163cd6124);             // n = 64
  const uint64x2_t barrett = Constants(0x1f7011641, 0x1db710641);
  const uint64x2_t low32 = Constants(0xFFFFFFFF, 0xFFFFFFFF);

  uint64x2_t x0 = veorq_u64(Load(p), Constants(0, c));
  uint64x2_t x1 = Load(p + 16);
  uint64x2_t x2 = Load(p + 32);
  uint64x2_t x3 = Load(p + 48);
  uint64x2_t x4 = Load(p + 64);
  uint64x2_t x5 = Load(p + 80);
  uint64x2_t x6 = Load(p + 96);
  uint64x2_t x7 = Load(p + 112);
  p += kStride;
  count -= kStride;
  while (count >= kStride) {
    x0 = Fold(x0, k1024, Load(p));
    x1 = Fold(x1, k1024, Load(p + 16));
    x2 = Fold(x2, k1024, Load(p + 32));
    x3 = Fold(x3, k1024, Load(p + 48));
    x4 = Fold(x4, k1024, Load(p + 64));
    x5 = Fold(x5, k1024, Load(p + 80));
    x6 = Fold(x6, k1024, Load(p + 96));
    x7 = Fold(x7, k1024, Load(p + 112));
    p += kStride;
    count -= kStride;
  }
  // The lanes into one, then the remaining 16-byte pieces.
  uint64x2_t x = Fold(x0, k128, x1);
  x = Fold(x, k128, x2);
  x = Fold(x, k128, x3);
  x = Fold(x, k128, x4);
  x = Fold(x, k128, x5);
  x = Fold(x, k128, x6);
  x = Fold(x, k128, x7);
  for (; count >= 16; p += 16, count -= 16) x = Fold(x, k128, Load(p));

  // 128 bits to 64: the low half moves up by 64 bits onto the high half,
  // then the low 32 of the result by 32 more.
  x = veorq_u64(ShiftRightBytes<8>(x), MulLowHigh(x, k128));
  x = veorq_u64(ShiftRightBytes<4>(x), MulLow(vandq_u64(x, low32), k64));
  // Barrett reduction of the 64 bits left to the 32-bit remainder.
  uint64x2_t t = MulLowHigh(vandq_u64(x, low32), barrett);
  t = MulLow(vandq_u64(t, low32), barrett);
  return vgetq_lane_u32(vreinterpretq_u32_u64(veorq_u64(x, t)), 1);
}

}  // namespace

bool CpuHasPmullCrc32() { return CpuHasPmull(); }

uint32_t UpdateCrc32Pmull(const uint8_t* data, size_t count, uint32_t crc) {
  // Pieces too short to fold go through the tables.
  if (count < kStride) return UpdateCrc32Portable(data, count, crc);
  const size_t folded = count & ~static_cast<size_t>(15);
  const uint32_t c = FoldBlocks(data, folded, ~crc);
  return UpdateCrc32Portable(data + folded, count - folded, ~c);
}

}  // namespace ptcore

#endif  // PTCORE_HAVE_CRC32_ARM
