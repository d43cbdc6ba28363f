#include "patchmake/difference_scan.h"

#include <cstring>

#include "patchlib/patch_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define DIFFERENCE_SCAN_HAVE_AVX2 1
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the word compare below expects a little-endian machine"
#endif

namespace {

// Index of the lowest differing byte in a nonzero XOR of two little-endian
// loaded words.
uint32_t LowestByte(uint64_t x) {
#if defined(__GNUC__)
  return static_cast<uint32_t>(__builtin_ctzll(x)) / 8;
#else
  uint32_t i = 0;
  while ((x & 0xFF) == 0) {
    x >>= 8;
    ++i;
  }
  return i;
#endif
}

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
const bool cpu_has_avx2 = __builtin_cpu_supports("avx2");
#endif

// The first position p in [from, end) where target[p] == base[p], or end.
uint32_t FindEqual(const uint8_t* target, const uint8_t* base, uint32_t from,
                   uint32_t end) {
  uint32_t p = from;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const uint32_t equal = EqualMask16(target, base, p);
    if (equal != 0) return p + static_cast<uint32_t>(__builtin_ctz(equal));
  }
#endif
  while (p < end && target[p] != base[p]) ++p;
  return p;
}

}  // namespace

uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end) {
  uint32_t p = from;
#if defined(__SSE2__)
  // SSE2 is part of every x86-64 CPU; other targets take the word loop.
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
#endif
  // Equal stretches are skipped a word at a time; the word loads assume a
  // little-endian machine, so the lowest set byte of the XOR comes first.
  while (end - p >= 8) {
    const uint64_t x = LoadWord(target + p) ^ LoadWord(base + p);
    if (x != 0) return p + LowestByte(x);
    p += 8;
  }
  while (p < end && target[p] == base[p]) ++p;
  return p;
}

uint32_t RunLength(const uint8_t* target, const uint8_t* base, uint32_t s,
                   uint32_t end) {
  const uint32_t limit = s + MaxRunLength < end ? s + MaxRunLength : end;
  // The record ends before the first equal byte that starts RunGapLimit
  // equal bytes, or fewer that reach the window's end: the same end as a
  // walk byte by byte, found with the scans of equal and differing stretches.
  uint32_t p = s + 1;  // s itself differs
  for (;;) {
    const uint32_t e = FindEqual(target, base, p, limit);
    if (e == limit) return limit - s;
    const uint32_t stop = e + RunGapLimit < limit ? e + RunGapLimit : limit;
    const uint32_t d = FindDifference(target, base, e, stop);
    if (d == stop) return e - s;
    p = d + 1;
  }
}
