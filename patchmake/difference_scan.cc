#include "patchmake/difference_scan.h"

#include <cstring>

#include "patchlib/patch_format.h"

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

}  // namespace

uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end) {
  uint32_t p = from;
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
  uint32_t n = 0;
  // Both stop tests come before position j is compared.
  for (uint32_t j = s; j < limit && (j - s) - n < RunGapLimit; ++j) {
    if (target[j] != base[j]) n = j - s + 1;
  }
  return n;
}
