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

#endif  // PATCHMAKE_DIFFERENCE_SCAN_H_
