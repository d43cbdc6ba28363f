// The comparison of one target block with one base block: where the next
// record starts, and how long it is. The maker's (lib/maker.cc and
// patchmake) only scan.
#ifndef PTCORE_DIFFERENCE_SCAN_H_
#define PTCORE_DIFFERENCE_SCAN_H_

#include <cstdint>

namespace ptcore {

// A stretch of this many equal bytes ends a record.
constexpr uint32_t RunGapLimit = 5;

// Each function runs on the fastest path this CPU has, chosen once when the
// library is loaded; `words` takes the word-at-a-time path that CPUs without
// vectors take, for tests.

// The first position p in [from, end) where target[p] != base[p], or end.
uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end, bool words = false);

// The length n (1 to MaxRunLength) of the record that starts at the
// differing position s: it runs up to the last differing position before a
// stretch of RunGapLimit equal bytes, the end of the window s + MaxRunLength
// or `end`, whichever comes first. Equal bytes at its end are left out.
uint32_t RunLength(const uint8_t* target, const uint8_t* base, uint32_t s,
                   uint32_t end, bool words = false);

// The path both take: "avx2" or "sse2" (x86-64), "neon" (ARM), or "words":
// a word at a time, on any CPU of either byte order.
const char* DifferenceScanPath(bool words = false);

}  // namespace ptcore

#endif  // PTCORE_DIFFERENCE_SCAN_H_
