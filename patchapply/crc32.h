// CRC-32 of everything patchapply writes, for the user to compare with the
// target's: the common reflected CRC with polynomial 0xEDB88320, initial value
// and final XOR all ones (the CRC of zlib, gzip and PNG).
#ifndef PATCHAPPLY_CRC32_H_
#define PATCHAPPLY_CRC32_H_

#include <cstddef>
#include <cstdint>

// Fills the lookup table. Call once before the first UpdateCrc32.
void BuildCrc32Table();

// The CRC of the bytes seen so far followed by `data`. Start from 0; chained
// over successive pieces it gives the CRC of their concatenation. A count of
// 0 returns `crc` unchanged.
uint32_t UpdateCrc32(const uint8_t* data, size_t count, uint32_t crc);

#endif  // PATCHAPPLY_CRC32_H_
