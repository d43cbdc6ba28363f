#include "files/patch_format.h"

void StoreU64(uint64_t value, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t MergeLowBytes(uint64_t value, const uint8_t* in, uint32_t count) {
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    const uint64_t mask = static_cast<uint64_t>(0xFF) << (8 * i);
    value = (value & ~mask) | (static_cast<uint64_t>(in[i]) << (8 * i));
  }
  return value;
}
