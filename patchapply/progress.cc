#include "patchapply/progress.h"

#include <cmath>
#include <cstdio>

#include "platform/win32_api.h"

namespace {

// GetTickCount itself cannot be stored: on 32-bit Windows it uses another
// calling convention.
uint32_t SystemTicks() { return static_cast<uint32_t>(GetTickCount()); }

}  // namespace

uint32_t (*ProgressTickSource)() = SystemTicks;

// The x87 unit of 32-bit x86 keeps intermediate results in extended
// precision, which rounds differently from double; the SSE2 unit does not.
#if defined(__GNUC__) && defined(__i386__) && !defined(__SSE2_MATH__)
#define PATCHAPPLY_DOUBLE_ARITHMETIC __attribute__((target("sse2,fpmath=sse")))
#else
#define PATCHAPPLY_DOUBLE_ARITHMETIC
#endif

PATCHAPPLY_DOUBLE_ARITHMETIC
int ProgressPercentage(uint64_t position, uint64_t target_length) {
  if (target_length == 0) return 0;
  const double quotient = static_cast<double>(position) * 100.0 /
                          static_cast<double>(target_length);
  // nearbyint follows the rounding mode, which nothing here changes from
  // the default: to nearest, ties to even (0.5 gives 0, 2.5 gives 2).
  return static_cast<int>(std::nearbyint(quotient));
}

void PrintProgressLine(int percentage) {
  std::printf("\rPatching file... %i%% done.", percentage);
  std::fflush(stdout);
}

bool PrintResultLine(uint32_t crc) {
  std::printf("\rDone. Result crc32=%08X   \n", static_cast<unsigned>(crc));
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}
