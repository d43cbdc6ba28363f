// The comparison of one target block with one base block: the core's
// (lib/difference_scan.h), with a test-only switch to the word-at-a-time
// path.
#ifndef PATCHMAKE_DIFFERENCE_SCAN_H_
#define PATCHMAKE_DIFFERENCE_SCAN_H_

#include <cstdint>

#include "lib/difference_scan.h"

using ptcore::RunGapLimit;

// As ptcore::FindDifference.
uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end);

// As ptcore::RunLength.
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
