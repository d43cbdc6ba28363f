#include "cli/progress_pacing.h"

#include <cmath>

#include "cli/interrupt.h"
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

void ProgressLine::Update(uint64_t position, uint64_t total) {
  if (!enabled_ || !pacer_.LineDue()) return;
  // Only patchmake's line on a terminal's standard error is enabled. Noted
  // first: an interrupt may come as soon as the line is out.
  SetInterruptLineEnd(STD_ERROR_HANDLE);
  const int length = std::fprintf(out_, "\r%s... %i%% done.", label_,
                                  ProgressPercentage(position, total));
  // The carriage return takes no room on screen.
  if (length > 1) shown_length_ = length - 1;
  std::fflush(out_);
}

void ProgressLine::Clear() {
  if (shown_length_ == 0) return;
  std::fprintf(out_, "\r%*s\r", shown_length_, "");
  std::fflush(out_);
  shown_length_ = 0;
  SetInterruptLineEnd(0);
}
