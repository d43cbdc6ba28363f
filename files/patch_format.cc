/*
 * Overlays the delivered low bytes on a preset value, whose higher bytes survive short reads.
 */
#include "files/patch_format.h"

uint64_t MergeLowBytes(uint64_t value, const uint8_t* in, uint32_t count) {
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    const uint64_t mask = static_cast<uint64_t>(0xFF) << (8 * i);
    value = (value & ~mask) | (static_cast<uint64_t>(in[i]) << (8 * i));
  }
  return value;
}
