// The CRC-32 of crc32.h by carry-less multiplication (PCLMULQDQ, and
// VPCLMULQDQ on 256- and 512-bit vectors) on x86 CPUs that have it. Same values
// as the table-driven code; crc32.cc picks one
// of them once, at the first call.
#ifndef PTCORE_CRC32_X86_H_
#define PTCORE_CRC32_X86_H_

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PTCORE_HAVE_CRC32_X86 1

namespace ptcore {

// True when this CPU runs UpdateCrc32Pclmul: PCLMULQDQ and SSE4.1.
bool CpuHasPclmulCrc32();

// As UpdateCrc32 of crc32.h. Only on a CPU for which CpuHasPclmulCrc32().
uint32_t UpdateCrc32Pclmul(const uint8_t* data, size_t count, uint32_t crc);

// True when this CPU runs UpdateCrc32Vpclmul256: VPCLMULQDQ with AVX2, and
// the system saving their registers.
bool CpuHasVpclmul256Crc32();

// As UpdateCrc32, on 256-bit vectors. Only where CpuHasVpclmul256Crc32().
uint32_t UpdateCrc32Vpclmul256(const uint8_t* data, size_t count, uint32_t crc);

// True when this CPU runs UpdateCrc32Vpclmul512: VPCLMULQDQ with AVX-512,
// and the system saving its state.
bool CpuHasVpclmul512Crc32();

// As UpdateCrc32, on 512-bit vectors. Only where CpuHasVpclmul512Crc32().
uint32_t UpdateCrc32Vpclmul512(const uint8_t* data, size_t count, uint32_t crc);

}  // namespace ptcore

#endif

#endif  // PTCORE_CRC32_X86_H_
