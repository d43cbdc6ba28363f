#include "files/crc32.h"

#include <atomic>

// The programs' CRC-32 is the core's (lib/crc32.h); what this file adds is
// the test-only switch to the portable path and the name of the path in use.
namespace {

uint32_t ChooseAndUpdateCrc32(const uint8_t* data, size_t count, uint32_t crc);

// The path in use: until the first call, one that chooses it. Atomic, as
// two runs of the library's file calls may start in two threads at once;
// both then choose the same path.
std::atomic<ptcore::Crc32Function> selected_crc32{ChooseAndUpdateCrc32};
std::atomic<const char*> selected_crc32_name{"portable"};
std::atomic<bool> force_portable_crc32{false};

void ChooseCrc32Path() {
  const ptcore::Crc32Path path = ptcore::ChooseCrc32Path(force_portable_crc32);
  selected_crc32_name = path.name;
  selected_crc32 = path.update;
}

uint32_t ChooseAndUpdateCrc32(const uint8_t* data, size_t count, uint32_t crc) {
  ChooseCrc32Path();
  return selected_crc32.load()(data, count, crc);
}

}  // namespace

uint32_t UpdateCrc32Zeros(uint64_t count, uint32_t crc) {
  return ptcore::UpdateCrc32Zeros(count, crc);
}

void BuildCrc32Table() { selected_crc32 = ChooseAndUpdateCrc32; }

uint32_t UpdateCrc32(const uint8_t* data, size_t count, uint32_t crc) {
  return selected_crc32.load(std::memory_order_acquire)(data, count, crc);
}

uint32_t UpdateCrc32Reference(const uint8_t* data, size_t count, uint32_t crc) {
  return ptcore::UpdateCrc32Reference(data, count, crc);
}

uint32_t UpdateCrc32Portable(const uint8_t* data, size_t count, uint32_t crc) {
  return ptcore::UpdateCrc32Portable(data, count, crc);
}

const char* SelectedCrc32Path() {
  if (selected_crc32 == ChooseAndUpdateCrc32) ChooseCrc32Path();
  return selected_crc32_name;
}

void ForcePortableCrc32(bool force) { force_portable_crc32 = force; }
