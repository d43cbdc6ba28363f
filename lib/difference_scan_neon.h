// The equal-bytes and differing-bytes scans of difference_scan.cc with ARM
// NEON, 16 bytes per compare. In a file of their own because 32-bit ARM
// builds for CPUs without NEON: only this file is compiled for it, and its
// code runs only where CpuHasNeon() (lib/cpu_features.h) said yes.
#ifndef PTCORE_DIFFERENCE_SCAN_NEON_H_
#define PTCORE_DIFFERENCE_SCAN_NEON_H_

#include <cstdint>

// The masks below number bytes from the lowest lane: little-endian only.
#if (defined(__aarch64__) || defined(__arm__)) && defined(__GNUC__) && \
    !defined(__ARM_BIG_ENDIAN)
#define DIFFERENCE_SCAN_HAVE_NEON 1

namespace ptcore {

// Skips equal bytes from p, 64 then 16 at a time. Returns the first
// differing position, or, when none was found, where fewer than 16 bytes are
// left before `end`: either way every byte before the result is equal.
uint32_t SkipEqualNeon(const uint8_t* target, const uint8_t* base, uint32_t p,
                       uint32_t end);

// Skips differing bytes from p, 16 at a time. Returns the first equal
// position, or, when none was found, where fewer than 16 bytes are left.
uint32_t SkipDifferingNeon(const uint8_t* target, const uint8_t* base,
                           uint32_t p, uint32_t end);

}  // namespace ptcore

#endif

#endif  // PTCORE_DIFFERENCE_SCAN_NEON_H_
