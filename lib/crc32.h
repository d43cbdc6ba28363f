// CRC-32 of the core: the common reflected CRC with polynomial 0xEDB88320,
// initial value and final XOR all ones (the CRC of zlib, gzip and PNG).
// Every function is pure; the one piece of state is the choice of path,
// made once, at the first call of UpdateCrc32, by whichever thread comes
// first. The one dispatcher of the library and the programs.
#ifndef PTCORE_CRC32_H_
#define PTCORE_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace ptcore {

// The CRC of the bytes seen so far followed by `data`, through the fastest
// path this CPU runs (carry-less multiplication where it has it, the tables
// elsewhere). Start from 0; chained over successive pieces it gives the CRC
// of their concatenation. A count of 0 returns `crc` unchanged.
uint32_t UpdateCrc32(const uint8_t* data, size_t count, uint32_t crc);

// The CRC of the bytes seen so far followed by `count` zero bytes, without
// going through them: O(log count).
uint32_t UpdateCrc32Zeros(uint64_t count, uint32_t crc);

// One table lookup per byte: the reference that the others are checked
// against.
uint32_t UpdateCrc32Reference(const uint8_t* data, size_t count, uint32_t crc);

// Eight bytes per step through eight tables (slicing-by-8); any CPU.
uint32_t UpdateCrc32Portable(const uint8_t* data, size_t count, uint32_t crc);

typedef uint32_t (*Crc32Function)(const uint8_t*, size_t, uint32_t);

// A path with its name: "vpclmul512", "vpclmul256", "pclmul", "pmull" or
// "portable".
struct Crc32Path {
  Crc32Function update;
  const char* name;
};

// The fastest path this CPU runs and that agrees with the reference on a
// sample, or the portable one; with `portable_only`, the portable one. Asks
// the CPU on every call: the callers keep the answer.
Crc32Path ChooseCrc32Path(bool portable_only);

// The path that UpdateCrc32 uses (choosing it if no call has yet).
const char* SelectedCrc32Path();

// Makes the next UpdateCrc32 choose its path again; cheap, and no call
// order gives a wrong CRC.
void ForgetCrc32Path();

// Test-only: while set, the choice falls on the portable path whatever the
// CPU has (after ForgetCrc32Path).
void ForcePortableCrc32(bool force);

}  // namespace ptcore

#endif  // PTCORE_CRC32_H_
