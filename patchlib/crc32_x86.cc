// CRC-32 by folding with carry-less multiplication.
//
// The data is taken as one long polynomial over GF(2). Eight 16-byte lanes
// each hold a running remainder; 128 bytes further on, a lane's value is
// worth itself times x^1024 (mod P), which two 64x64-bit carry-less products
// with precomputed constants give. Folding the lanes into one, then 128 bits
// to 64 and a Barrett reduction to 32, leaves the CRC register. Everything is
// in the bit-reflected domain of the CRC (bit 0 is the highest power).
//
// Each constant is (x^n mod P(x)), bit-reflected in 32 bits and shifted left
// by one, for P = 0x104C11DB7; n is given beside it. The Barrett pair is P
// itself and floor(x^64 / P), both reflected in 33 bits.
//
// The functions carry their own target attribute, so that the rest of the
// program builds for the plainest CPU and this code runs only where the
// start-up check found the instructions.
#include "patchlib/crc32_x86.h"

#include "patchlib/crc32.h"
#include "platform/cpu_features.h"

#if defined(PATCHLIB_HAVE_CRC32_X86)

#include <immintrin.h>

#define PCLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

namespace {

// Lanes folded in parallel: enough products in flight to hide the latency
// of PCLMULQDQ.
constexpr size_t kLanes = 8;
constexpr size_t kStride = 16 * kLanes;

PCLMUL_TARGET inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Moves `x` forward by the distance that `k` stands for and adds `y`.
PCLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i y) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), y);
}

PCLMUL_TARGET inline __m128i Constants(uint64_t high, uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(high),
                        static_cast<long long>(low));
}

// The CRC register (not complemented) of `count` bytes, a multiple of 16 and
// at least kStride, that follow the register `c`.
PCLMUL_TARGET uint32_t FoldBlocks(const uint8_t* p, size_t count, uint32_t c) {
  const __m128i k1024 = Constants(0x14a7fe880, 0x1e88ef372);  // n = 992, 1056
  const __m128i k128 = Constants(0x0ccaa009e, 0x1751997d0);   // n = 96, 160
  const __m128i k64 = Constants(0, 0x163cd6124);              // n = 64
  const __m128i barrett = Constants(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  __m128i x4 = Load(p + 64);
  __m128i x5 = Load(p + 80);
  __m128i x6 = Load(p + 96);
  __m128i x7 = Load(p + 112);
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
  __m128i x = Fold(x0, k128, x1);
  x = Fold(x, k128, x2);
  x = Fold(x, k128, x3);
  x = Fold(x, k128, x4);
  x = Fold(x, k128, x5);
  x = Fold(x, k128, x6);
  x = Fold(x, k128, x7);
  for (; count >= 16; p += 16, count -= 16) x = Fold(x, k128, Load(p));

  // 128 bits to 64: the low half moves up by 64 bits onto the high half,
  // then the low 32 of the result by 32 more.
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k128, 0x10));
  x = _mm_xor_si128(_mm_srli_si128(x, 4),
                    _mm_clmulepi64_si128(_mm_and_si128(x, low32), k64, 0x00));
  // Barrett reduction of the 64 bits left to the 32-bit remainder.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

}  // namespace

bool CpuHasPclmulCrc32() { return CpuHasPclmul(); }

uint32_t UpdateCrc32Pclmul(const uint8_t* data, size_t count, uint32_t crc) {
  // Pieces too short to fold go through the tables.
  if (count < kStride) return UpdateCrc32Portable(data, count, crc);
  const size_t folded = count & ~static_cast<size_t>(15);
  const uint32_t c = FoldBlocks(data, folded, ~crc);
  return UpdateCrc32Portable(data + folded, count - folded, ~c);
}

#endif  // PATCHLIB_HAVE_CRC32_X86
