// The CRC-32 of crc32.h by carry-less multiplication (PCLMULQDQ) on x86
// CPUs that have it. Same values as the table-driven code; crc32.cc picks
// one of the two once, at start-up.
#ifndef PATCHLIB_CRC32_X86_H_
#define PATCHLIB_CRC32_X86_H_

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PATCHLIB_HAVE_CRC32_X86 1

// True when this CPU runs UpdateCrc32Pclmul: PCLMULQDQ and SSE4.1.
bool CpuHasPclmulCrc32();

// As UpdateCrc32 of crc32.h. Only on a CPU for which CpuHasPclmulCrc32().
uint32_t UpdateCrc32Pclmul(const uint8_t* data, size_t count, uint32_t crc);

#endif

#endif  // PATCHLIB_CRC32_X86_H_
