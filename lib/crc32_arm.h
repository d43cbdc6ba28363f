// The CRC-32 of crc32.h by carry-less multiplication (PMULL) on aarch64 CPUs
// that have it. Same values as the table-driven code; crc32.cc picks one of
// the two once, at the first call.
#ifndef PTCORE_CRC32_ARM_H_
#define PTCORE_CRC32_ARM_H_

#include <cstddef>
#include <cstdint>

// The lanes are loaded as little-endian: not on big-endian aarch64.
#if defined(__GNUC__) && defined(__aarch64__) && !defined(__AARCH64EB__)
#define PTCORE_HAVE_CRC32_ARM 1

namespace ptcore {

// True when this CPU runs UpdateCrc32Pmull: the PMULL of the crypto
// extension.
bool CpuHasPmullCrc32();

// As UpdateCrc32 of crc32.h. Only on a CPU for which CpuHasPmullCrc32().
uint32_t UpdateCrc32Pmull(const uint8_t* data, size_t count, uint32_t crc);

}  // namespace ptcore

#endif

#endif  // PTCORE_CRC32_ARM_H_
