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
// The same folding runs on 256-bit vectors (VPCLMULQDQ with AVX2) and on
// 512-bit ones (AVX-512): each vector holds two or four 16-byte lanes, and
// eight or four vectors fold 256 bytes per step.
//
// The functions carry their own target attribute, so that the rest of the
// program builds for the plainest CPU and this code runs only where the
// start-up check found the instructions.
#include "lib/crc32_x86.h"

#include "lib/cpu_features.h"
#include "lib/crc32.h"

#if defined(PTCORE_HAVE_CRC32_X86)

#include <immintrin.h>

#define PCLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define VPCLMUL256_TARGET \
  __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))
#define VPCLMUL512_TARGET                                    \
  __attribute__((                                            \
      target("pclmul,sse4.1,avx2,avx512f,avx512vl,avx512bw," \
             "vpclmulqdq")))

namespace ptcore {
namespace {

// Lanes folded in parallel: enough products in flight to hide the latency
// of PCLMULQDQ.
constexpr size_t kLanes = 8;
constexpr size_t kStride = 16 * kLanes;

// The wide paths fold 256 bytes per step.
constexpr size_t kWideStride = 256;

// x^n mod P, bit-reflected in 32 bits and shifted left by one: the form of
// the folding constants.
constexpr uint64_t FoldConstant(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if ((r >> 32) & 1) r ^= 0x104C11DB7u;
  }
  uint64_t reflected = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if ((r >> bit) & 1) reflected |= uint64_t{1} << (31 - bit);
  }
  return reflected << 1;
}
static_assert(FoldConstant(64) == 0x163cd6124, "the form of the constants");
static_assert(FoldConstant(992) == 0x14a7fe880, "the form of the constants");

// The constants that move a 16-byte lane forward by `bits`: for its high
// and its low 64 bits.
constexpr long long KHigh(unsigned bits) {
  return static_cast<long long>(FoldConstant(bits - 32));
}
constexpr long long KLow(unsigned bits) {
  return static_cast<long long>(FoldConstant(bits + 32));
}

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

// The CRC register (not complemented) from the running 16-byte remainder `x`
// followed by `count` bytes, a multiple of 16.
PCLMUL_TARGET uint32_t FinishFold(__m128i x, const uint8_t* p, size_t count) {
  const __m128i k128 = Constants(0x0ccaa009e, 0x1751997d0);  // n = 96, 160
  const __m128i k64 = Constants(0, 0x163cd6124);             // n = 64
  const __m128i barrett = Constants(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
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

// The CRC register (not complemented) of `count` bytes, a multiple of 16 and
// at least kStride, that follow the register `c`.
PCLMUL_TARGET uint32_t FoldBlocks(const uint8_t* p, size_t count, uint32_t c) {
  const __m128i k1024 = Constants(0x14a7fe880, 0x1e88ef372);  // n = 992, 1056
  const __m128i k128 = Constants(0x0ccaa009e, 0x1751997d0);   // n = 96, 160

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
  // The lanes into one; FinishFold takes the remaining 16-byte pieces.
  __m128i x = Fold(x0, k128, x1);
  x = Fold(x, k128, x2);
  x = Fold(x, k128, x3);
  x = Fold(x, k128, x4);
  x = Fold(x, k128, x5);
  x = Fold(x, k128, x6);
  x = Fold(x, k128, x7);
  return FinishFold(x, p, count);
}

// --- 256-bit vectors: eight of them, two lanes each ------------------------

VPCLMUL256_TARGET inline __m256i Load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VPCLMUL256_TARGET inline __m256i Fold256(__m256i x, __m256i k, __m256i y) {
  const __m256i low = _mm256_clmulepi64_epi128(x, k, 0x00);
  const __m256i high = _mm256_clmulepi64_epi128(x, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(low, high), y);
}

// As FoldBlocks, for `count` of at least kWideStride.
VPCLMUL256_TARGET uint32_t FoldBlocks256(const uint8_t* p, size_t count,
                                         uint32_t c) {
  const __m256i k2048 =
      _mm256_set_epi64x(KHigh(2048), KLow(2048), KHigh(2048), KLow(2048));
  const __m256i k256 =
      _mm256_set_epi64x(KHigh(256), KLow(256), KHigh(256), KLow(256));
  const __m128i k128 = Constants(0x0ccaa009e, 0x1751997d0);  // n = 96, 160

  __m256i x0 = _mm256_xor_si256(
      Load256(p),
      _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m256i x1 = Load256(p + 32);
  __m256i x2 = Load256(p + 64);
  __m256i x3 = Load256(p + 96);
  __m256i x4 = Load256(p + 128);
  __m256i x5 = Load256(p + 160);
  __m256i x6 = Load256(p + 192);
  __m256i x7 = Load256(p + 224);
  p += kWideStride;
  count -= kWideStride;
  while (count >= kWideStride) {
    x0 = Fold256(x0, k2048, Load256(p));
    x1 = Fold256(x1, k2048, Load256(p + 32));
    x2 = Fold256(x2, k2048, Load256(p + 64));
    x3 = Fold256(x3, k2048, Load256(p + 96));
    x4 = Fold256(x4, k2048, Load256(p + 128));
    x5 = Fold256(x5, k2048, Load256(p + 160));
    x6 = Fold256(x6, k2048, Load256(p + 192));
    x7 = Fold256(x7, k2048, Load256(p + 224));
    p += kWideStride;
    count -= kWideStride;
  }
  __m256i y = Fold256(x0, k256, x1);
  y = Fold256(y, k256, x2);
  y = Fold256(y, k256, x3);
  y = Fold256(y, k256, x4);
  y = Fold256(y, k256, x5);
  y = Fold256(y, k256, x6);
  y = Fold256(y, k256, x7);
  for (; count >= 32; p += 32, count -= 32) y = Fold256(y, k256, Load256(p));
  const __m128i x =
      Fold(_mm256_castsi256_si128(y), k128, _mm256_extracti128_si256(y, 1));
  return FinishFold(x, p, count);
}

// --- 512-bit vectors: four of them, four lanes each ------------------------

VPCLMUL512_TARGET inline __m512i Load512(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

VPCLMUL512_TARGET inline __m512i Fold512(__m512i x, __m512i k, __m512i y) {
  const __m512i low = _mm512_clmulepi64_epi128(x, k, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(x, k, 0x11);
  // low ^ high ^ y in one instruction.
  return _mm512_ternarylogic_epi64(low, high, y, 0x96);
}

VPCLMUL512_TARGET inline __m512i Broadcast(long long high, long long low) {
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// Lane `i` of `z`. (The masked form: GCC 12 warns of the plain one's
// undefined operand.)
#define LANE512(z, i) _mm512_maskz_extracti32x4_epi32(0xF, (z), (i))

// As FoldBlocks, for `count` of at least kWideStride.
VPCLMUL512_TARGET uint32_t FoldBlocks512(const uint8_t* p, size_t count,
                                         uint32_t c) {
  const __m512i k2048 = Broadcast(KHigh(2048), KLow(2048));
  const __m512i k512 = Broadcast(KHigh(512), KLow(512));

  __m512i x0 = _mm512_xor_si512(
      Load512(p),
      _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m512i x1 = Load512(p + 64);
  __m512i x2 = Load512(p + 128);
  __m512i x3 = Load512(p + 192);
  p += kWideStride;
  count -= kWideStride;
  while (count >= kWideStride) {
    x0 = Fold512(x0, k2048, Load512(p));
    x1 = Fold512(x1, k2048, Load512(p + 64));
    x2 = Fold512(x2, k2048, Load512(p + 128));
    x3 = Fold512(x3, k2048, Load512(p + 192));
    p += kWideStride;
    count -= kWideStride;
  }
  __m512i z = Fold512(x0, k512, x1);
  z = Fold512(z, k512, x2);
  z = Fold512(z, k512, x3);
  for (; count >= 64; p += 64, count -= 64) z = Fold512(z, k512, Load512(p));
  // The four lanes into one: each moved forward to the last.
  const __m128i k384 = _mm_set_epi64x(KHigh(384), KLow(384));
  const __m128i k256 = _mm_set_epi64x(KHigh(256), KLow(256));
  const __m128i k128 = Constants(0x0ccaa009e, 0x1751997d0);  // n = 96, 160
  __m128i x = LANE512(z, 3);
  x = Fold(LANE512(z, 2), k128, x);
  x = Fold(LANE512(z, 1), k256, x);
  x = Fold(LANE512(z, 0), k384, x);
  return FinishFold(x, p, count);
}

// The bytes that a folding function takes (multiples of 16), the rest by
// the tables.
template <uint32_t (*FoldFunction)(const uint8_t*, size_t, uint32_t)>
uint32_t FoldAndFinish(const uint8_t* data, size_t count, uint32_t crc) {
  const size_t folded = count & ~static_cast<size_t>(15);
  const uint32_t c = FoldFunction(data, folded, ~crc);
  return UpdateCrc32Portable(data + folded, count - folded, ~c);
}

}  // namespace

bool CpuHasPclmulCrc32() { return CpuHasPclmul(); }

bool CpuHasVpclmul256Crc32() { return CpuHasVpclmulAvx2(); }

bool CpuHasVpclmul512Crc32() { return CpuHasVpclmulAvx512(); }

uint32_t UpdateCrc32Pclmul(const uint8_t* data, size_t count, uint32_t crc) {
  // Pieces too short to fold go through the tables.
  if (count < kStride) return UpdateCrc32Portable(data, count, crc);
  return FoldAndFinish<FoldBlocks>(data, count, crc);
}

uint32_t UpdateCrc32Vpclmul256(const uint8_t* data, size_t count,
                               uint32_t crc) {
  if (count < kWideStride) return UpdateCrc32Pclmul(data, count, crc);
  return FoldAndFinish<FoldBlocks256>(data, count, crc);
}

uint32_t UpdateCrc32Vpclmul512(const uint8_t* data, size_t count,
                               uint32_t crc) {
  if (count < kWideStride) return UpdateCrc32Pclmul(data, count, crc);
  return FoldAndFinish<FoldBlocks512>(data, count, crc);
}

}  // namespace ptcore

#endif  // PTCORE_HAVE_CRC32_X86
