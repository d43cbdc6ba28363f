// CRC-32 throughput of each path over hot 64 KiB blocks: the same block again
// and again, so that memory is out of the picture. bytes_per_second is the
// figure to read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "patchlib/crc32.h"
#include "patchlib/crc32_x86.h"

namespace {

constexpr size_t kBlock = 65536;

std::vector<uint8_t> MakeBlock() {
  std::vector<uint8_t> block(kBlock);
  uint32_t state = 1;
  for (uint8_t& b : block) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 16);
  }
  return block;
}

template <uint32_t (*Update)(const uint8_t*, size_t, uint32_t)>
void RunBlocks(benchmark::State& state) {
  BuildCrc32Table();
  const std::vector<uint8_t> block = MakeBlock();
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = Update(block.data(), block.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_Crc32_reference(benchmark::State& state) {
  RunBlocks<UpdateCrc32Reference>(state);
}
BENCHMARK(BM_Crc32_reference);

void BM_Crc32_portable(benchmark::State& state) {
  RunBlocks<UpdateCrc32Portable>(state);
}
BENCHMARK(BM_Crc32_portable);

#if defined(PATCHLIB_HAVE_CRC32_X86)

#endif

void BM_Crc32_pclmul(benchmark::State& state) {
#if defined(PATCHLIB_HAVE_CRC32_X86)
  if (CpuHasPclmulCrc32()) {
    RunBlocks<UpdateCrc32Pclmul>(state);
    return;
  }
#endif
  state.SkipWithError("this CPU has no PCLMULQDQ");
  for (auto _ : state) {
  }
}
BENCHMARK(BM_Crc32_pclmul);

// What UpdateCrc32 does after the start-up choice.
void BM_Crc32_selected(benchmark::State& state) {
  RunBlocks<UpdateCrc32>(state);
}
BENCHMARK(BM_Crc32_selected);

}  // namespace

BENCHMARK_MAIN();
