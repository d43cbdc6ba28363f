// The CRC-32 that the tests compare ours with: zlib's, or in builds that have
// no zlib for their target (the Linux cross builds), the definition itself,
// one bit at a time, which shares no code or table with ours.
#ifndef TESTS_UNIT_INDEPENDENT_CRC32_H_
#define TESTS_UNIT_INDEPENDENT_CRC32_H_

#include <cstddef>
#include <cstdint>

#if PATCHTOOLS_TEST_ZLIB
#include <zlib.h>
#endif

inline uint32_t IndependentCrc32(const uint8_t* data, size_t count) {
#if PATCHTOOLS_TEST_ZLIB
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(count)));
#else
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    c ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
#endif
}

#endif  // TESTS_UNIT_INDEPENDENT_CRC32_H_
