// CRC-32 throughput of each path over hot buffers of 64 KiB and 1 MiB: the
// same buffer again and again, so that the figure is the code's, not the
// memory's. bytes_per_second is the figure to read. Beside ours, zlib's and
// ISA-L's (crc32_gzip_refl) where the build found them, on the same buffers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "files/crc32.h"
#include "lib/crc32_x86.h"

#if PATCHTOOLS_BENCH_ZLIB
#include <zlib.h>
#endif
#if PATCHTOOLS_BENCH_ISAL
#include <isa-l/crc.h>
#endif

namespace {

std::vector<uint8_t> MakeBuffer(size_t size) {
  std::vector<uint8_t> buffer(size);
  uint32_t state = 1;
  for (uint8_t& b : buffer) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 16);
  }
  return buffer;
}

typedef uint32_t (*Crc32Function)(const uint8_t*, size_t, uint32_t);

void Run(benchmark::State& state, Crc32Function update, bool (*runs)()) {
  if (runs != nullptr && !runs()) {
    state.SkipWithError("this CPU cannot run it");
    for (auto _ : state) {
    }
    return;
  }
  BuildCrc32Table();
  const std::vector<uint8_t> buffer =
      MakeBuffer(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = update(buffer.data(), buffer.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

#define CRC32_BENCHMARK(name, update, runs)                                   \
  void BM_Crc32_##name(benchmark::State& state) { Run(state, update, runs); } \
  BENCHMARK(BM_Crc32_##name)->Arg(64 << 10)->Arg(1 << 20)

CRC32_BENCHMARK(reference, UpdateCrc32Reference, nullptr);
CRC32_BENCHMARK(portable, UpdateCrc32Portable, nullptr);
#if defined(PTCORE_HAVE_CRC32_X86)
CRC32_BENCHMARK(pclmul, ptcore::UpdateCrc32Pclmul, ptcore::CpuHasPclmulCrc32);
CRC32_BENCHMARK(vpclmul256, ptcore::UpdateCrc32Vpclmul256,
                ptcore::CpuHasVpclmul256Crc32);
CRC32_BENCHMARK(vpclmul512, ptcore::UpdateCrc32Vpclmul512,
                ptcore::CpuHasVpclmul512Crc32);
#endif
// What UpdateCrc32 does after the start-up choice.
CRC32_BENCHMARK(selected, UpdateCrc32, nullptr);

#if PATCHTOOLS_BENCH_ZLIB
uint32_t ZlibCrc32(const uint8_t* data, size_t count, uint32_t crc) {
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(count)));
}
CRC32_BENCHMARK(zlib, ZlibCrc32, nullptr);
#endif

#if PATCHTOOLS_BENCH_ISAL
uint32_t IsalCrc32(const uint8_t* data, size_t count, uint32_t crc) {
  return crc32_gzip_refl(crc, data, count);
}
CRC32_BENCHMARK(isal, IsalCrc32, nullptr);
#endif

}  // namespace

BENCHMARK_MAIN();
