#include "patchapply/crc32.h"

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

// Entry n is the CRC register after shifting the byte n through it.
uint32_t crc_table[256];

}  // namespace

void BuildCrc32Table() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    }
    crc_table[n] = c;
  }
}

uint32_t UpdateCrc32(const uint8_t* data, size_t count, uint32_t crc) {
  // The register holds the complement of the running value between calls,
  // which is what lets pieces chain.
  uint32_t c = ~crc;
  for (size_t i = 0; i < count; ++i) {
    c = crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}
