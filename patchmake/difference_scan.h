// The comparison of one target block with one base block.
#ifndef PATCHMAKE_DIFFERENCE_SCAN_H_
#define PATCHMAKE_DIFFERENCE_SCAN_H_

#include <cstdint>

// A stretch of this many equal bytes ends a record.
constexpr uint32_t RunGapLimit = 5;

// The first position p in [from, end) where target[p] != base[p], or end.
uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end);

// The length n (1 to MaxRunLength) of the record that starts at the
// differing position s: it runs up to the last differing position before a
// stretch of RunGapLimit equal bytes, the end of the window s + MaxRunLength
// or `end`, whichever comes first. Equal bytes at its end are left out.
uint32_t RunLength(const uint8_t* target, const uint8_t* base, uint32_t s,
                   uint32_t end);

// How both pass over equal and differing stretches on this CPU, chosen at
// start-up: "avx2" or "sse2" (x86-64), "neon" (ARM), or "words": a word at a
// time, on any CPU of either byte order.
const char* DifferenceScanPath();

// Test-only: while set, both use the word-at-a-time path whatever the CPU
// has.
void ForceWordDifferenceScan(bool force);

#endif  // PATCHMAKE_DIFFERENCE_SCAN_H_
