/*
 * Forwards the two block comparisons and the path query to the ptcore functions of the same names,
 * each with one shared flag, so that a forced path and the reported path always agree.
 */
#include "patchmake/difference_scan.h"

namespace {

// Test-only switch to the word-at-a-time path (ForceWordDifferenceScan).
bool force_words = false;

}  // namespace

uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end) {
  return ptcore::FindDifference(target, base, from, end, force_words);
}

uint32_t RunLength(const uint8_t* target, const uint8_t* base, uint32_t s,
                   uint32_t end) {
  return ptcore::RunLength(target, base, s, end, force_words);
}

const char* DifferenceScanPath() {
  return ptcore::DifferenceScanPath(force_words);
}

void ForceWordDifferenceScan(bool force) { force_words = force; }
