// CRC-32 of everything patchapply writes, for the user to compare with the
// target's: the common reflected CRC with polynomial 0xEDB88320, initial value
// and final XOR all ones (the CRC of zlib, gzip and PNG).
#ifndef FILES_CRC32_H_
#define FILES_CRC32_H_

#include <cstddef>
#include <cstdint>

#include "lib/crc32.h"

// The core's CRC-32 (lib/crc32.h) under the file layer's names: one
// dispatcher, so that the test switch to the portable path reaches the
// library's own CRCs as well. UpdateCrc32 chooses at its first call how it
// computes: by carry-less multiplication where the CPU has it
// (lib/crc32_x86.h, lib/crc32_arm.h), from the tables everywhere else.
// BuildCrc32Table makes the next call choose again.
inline void BuildCrc32Table() { ptcore::ForgetCrc32Path(); }

// UpdateCrc32(data, count, crc): the CRC of the bytes seen so far followed
// by `data`; UpdateCrc32Zeros(count, crc) the same for `count` zero bytes,
// in O(log count); UpdateCrc32Reference and UpdateCrc32Portable the paths
// on their own, for tests and benchmarks; SelectedCrc32Path the name of
// the path in use; ForcePortableCrc32 the test-only switch.
using ptcore::ForcePortableCrc32;
using ptcore::SelectedCrc32Path;
using ptcore::UpdateCrc32;
using ptcore::UpdateCrc32Portable;
using ptcore::UpdateCrc32Reference;
using ptcore::UpdateCrc32Zeros;

#endif  // FILES_CRC32_H_
