#include "lib/difference_scan.h"

#include <cstring>

#include "lib/cpu_features.h"
#include "lib/difference_scan_neon.h"
#include "lib/patch_layout.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define DIFFERENCE_SCAN_HAVE_AVX2 1
#endif

namespace ptcore {
namespace {

#if defined(__GNUC__) && defined(__BYTE_ORDER__)
// In the XOR of two words loaded from memory, the byte from the lowest
// address is the lowest-order one on a little-endian CPU and the
// highest-order one on a big-endian CPU.
uint32_t FirstDifferingByte(uint64_t x) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<uint32_t>(__builtin_clzll(x)) / 8;
#else
  return static_cast<uint32_t>(__builtin_ctzll(x)) / 8;
#endif
}
#endif

uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

#if defined(__SSE2__)
__m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One bit per byte of the 16 at p, set where target and base are equal.
uint32_t EqualMask16(const uint8_t* target, const uint8_t* base, uint32_t p) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(Load16(target + p), Load16(base + p))));
}

// Skips 64 equal bytes per step, then 16; returns where a difference lies
// within the next 16 bytes, or where fewer than 16 are left.
uint32_t SkipEqualVectors(const uint8_t* target, const uint8_t* base,
                          uint32_t p, uint32_t end) {
  while (end - p >= 64) {
    const __m128i e0 = _mm_cmpeq_epi8(Load16(target + p), Load16(base + p));
    const __m128i e1 =
        _mm_cmpeq_epi8(Load16(target + p + 16), Load16(base + p + 16));
    const __m128i e2 =
        _mm_cmpeq_epi8(Load16(target + p + 32), Load16(base + p + 32));
    const __m128i e3 =
        _mm_cmpeq_epi8(Load16(target + p + 48), Load16(base + p + 48));
    const __m128i all =
        _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
    p += 64;
  }
  while (end - p >= 16 && EqualMask16(target, base, p) == 0xFFFF) p += 16;
  return p;
}
#endif

#if defined(DIFFERENCE_SCAN_HAVE_AVX2)
// The 64-byte steps of SkipEqualVectors in two 32-byte compares, on CPUs
// with AVX2; the SSE2 code finishes the stretch.
__attribute__((target("avx2"))) uint32_t SkipEqualVectorsAvx2(
    const uint8_t* target, const uint8_t* base, uint32_t p, uint32_t end) {
  while (end - p >= 64) {
    const __m256i t0 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + p));
    const __m256i b0 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + p));
    const __m256i t1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + p + 32));
    const __m256i b1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + p + 32));
    const __m256i all =
        _mm256_and_si256(_mm256_cmpeq_epi8(t0, b0), _mm256_cmpeq_epi8(t1, b1));
    if (_mm256_movemask_epi8(all) != -1) break;
    p += 64;
  }
  return SkipEqualVectors(target, base, p, end);
}

// Chosen once: whether this CPU runs SkipEqualVectorsAvx2.
const bool cpu_has_avx2 = CpuHasAvx2();
#endif

#if defined(DIFFERENCE_SCAN_HAVE_NEON)
// Chosen once: whether this CPU runs difference_scan_neon.cc.
const bool cpu_has_neon = CpuHasNeon();
#endif

// The first position p in [from, end) where target[p] == base[p], or end.
uint32_t FindEqual(const uint8_t* target, const uint8_t* base, uint32_t from,
                   uint32_t end, [[maybe_unused]] bool words) {
  uint32_t p = from;
#if defined(__SSE2__)
  for (; !words && end - p >= 16; p += 16) {
    const uint32_t equal = EqualMask16(target, base, p);
    if (equal != 0) return p + static_cast<uint32_t>(__builtin_ctz(equal));
  }
#elif defined(DIFFERENCE_SCAN_HAVE_NEON)
  if (cpu_has_neon && !words) {
    p = SkipDifferingNeon(target, base, p, end);
  }
#endif
  while (p < end && target[p] != base[p]) ++p;
  return p;
}

}  // namespace

uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end,
                        [[maybe_unused]] bool words) {
  uint32_t p = from;
#if defined(__SSE2__)
  // SSE2 is part of every x86-64 CPU; other targets take the word loop.
  if (!words) {
#if defined(DIFFERENCE_SCAN_HAVE_AVX2)
    p = cpu_has_avx2 ? SkipEqualVectorsAvx2(target, base, p, end)
                     : SkipEqualVectors(target, base, p, end);
#else
    p = SkipEqualVectors(target, base, p, end);
#endif
    if (end - p >= 16) {
      const uint32_t differing = ~EqualMask16(target, base, p) & 0xFFFF;
      return p + static_cast<uint32_t>(__builtin_ctz(differing));
    }
  }
#elif defined(DIFFERENCE_SCAN_HAVE_NEON)
  if (cpu_has_neon && !words) {
    p = SkipEqualNeon(target, base, p, end);
    if (end - p >= 16) return p;
  }
#endif
  // Equal stretches are skipped a word at a time, on CPUs of either byte
  // order.
  while (end - p >= 8) {
    const uint64_t x = LoadWord(target + p) ^ LoadWord(base + p);
    if (x != 0) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__)
      return p + FirstDifferingByte(x);
#else
      break;  // the byte loop below finds it within the word
#endif
    }
    p += 8;
  }
  while (p < end && target[p] == base[p]) ++p;
  return p;
}

uint32_t RunLength(const uint8_t* target, const uint8_t* base, uint32_t s,
                   uint32_t end, bool words) {
  const uint32_t limit = s + kMaxRunLength < end ? s + kMaxRunLength : end;
  // The record ends before the first equal byte that starts RunGapLimit
  // equal bytes, or fewer that reach the window's end: the same end as a
  // walk byte by byte, found with the scans of equal and differing stretches.
  uint32_t p = s + 1;  // s itself differs
  for (;;) {
    const uint32_t e = FindEqual(target, base, p, limit, words);
    if (e == limit) return limit - s;
    const uint32_t stop = e + RunGapLimit < limit ? e + RunGapLimit : limit;
    const uint32_t d = FindDifference(target, base, e, stop, words);
    if (d == stop) return e - s;
    p = d + 1;
  }
}

const char* DifferenceScanPath(bool words) {
  if (words) return "words";
#if defined(DIFFERENCE_SCAN_HAVE_AVX2)
  if (cpu_has_avx2) return "avx2";
#endif
#if defined(__SSE2__)
  return "sse2";
#elif defined(DIFFERENCE_SCAN_HAVE_NEON)
  if (cpu_has_neon) return "neon";
#endif
  return "words";
}

}  // namespace ptcore
