#include "files/progress_percentage.h"

#include <cmath>

// The x87 unit of 32-bit x86 keeps intermediate results in extended
// precision, which rounds differently from double; the SSE2 unit does not.
#if defined(__GNUC__) && defined(__i386__) && !defined(__SSE2_MATH__)
#define PATCHTOOLS_DOUBLE_ARITHMETIC __attribute__((target("sse2,fpmath=sse")))
#else
#define PATCHTOOLS_DOUBLE_ARITHMETIC
#endif

PATCHTOOLS_DOUBLE_ARITHMETIC
int ProgressPercentage(uint64_t position, uint64_t total) {
  if (total == 0) return 0;
  const double quotient =
      static_cast<double>(position) * 100.0 / static_cast<double>(total);
  // nearbyint follows the rounding mode, which nothing here changes from
  // the default: to nearest, ties to even (0.5 gives 0, 2.5 gives 2).
  return static_cast<int>(std::nearbyint(quotient));
}
