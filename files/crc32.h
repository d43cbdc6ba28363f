// CRC-32 of everything patchapply writes, for the user to compare with the
// target's: the common reflected CRC with polynomial 0xEDB88320, initial value
// and final XOR all ones (the CRC of zlib, gzip and PNG).
#ifndef FILES_CRC32_H_
#define FILES_CRC32_H_

#include <cstddef>
#include <cstdint>

#include "lib/crc32.h"

// UpdateCrc32 chooses at its first call how it computes: by carry-less
// multiplication where the CPU has it (lib/crc32_x86.h, lib/crc32_arm.h), from
// the tables (made at compile time) everywhere else. BuildCrc32Table makes the
// next call choose again; it is cheap, and no call order gives a wrong CRC.
void BuildCrc32Table();

// The CRC of the bytes seen so far followed by `data`. Start from 0; chained
// over successive pieces it gives the CRC of their concatenation. A count of
// 0 returns `crc` unchanged.
uint32_t UpdateCrc32(const uint8_t* data, size_t count, uint32_t crc);

// The CRC of the bytes seen so far followed by `count` zero bytes, without
// going through them: O(log count), so that a hole of a sparse file costs
// nothing to sum.
uint32_t UpdateCrc32Zeros(uint64_t count, uint32_t crc);

// The paths on their own, for tests and benchmarks; each gives the values of
// UpdateCrc32.

// One table lookup per byte: the reference that the others are checked
// against.
uint32_t UpdateCrc32Reference(const uint8_t* data, size_t count, uint32_t crc);

// Eight bytes per step through eight tables (slicing-by-8); any CPU.
uint32_t UpdateCrc32Portable(const uint8_t* data, size_t count, uint32_t crc);

// The path that UpdateCrc32 uses: "vpclmul512", "vpclmul256", "pclmul",
// "pmull" or "portable".
const char* SelectedCrc32Path();

// Test-only: while set, the choice falls on the portable path whatever the
// CPU has. Call BuildCrc32Table for the change to take effect.
void ForcePortableCrc32(bool force);

#endif  // FILES_CRC32_H_
