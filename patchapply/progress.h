// The progress line and the result line of patchapply, and their pacing.
#ifndef PATCHAPPLY_PROGRESS_H_
#define PATCHAPPLY_PROGRESS_H_

#include <cstdint>

// Milliseconds between two progress lines, at least.
constexpr uint32_t ProgressInterval = 500;

// Where ticks come from: GetTickCount (milliseconds, 32 bits, wrapping).
// Tests point it at a clock of their own.
extern uint32_t (*ProgressTickSource)();

// Whether a line is due at tick `now`. A plain unsigned comparison, with no
// allowance for the tick count's wrap-around: a next report time that has
// wrapped to a small number makes every check due until the tick count wraps
// too, and one just below the wrap holds lines back once it has wrapped.
inline bool IsProgressLineDue(uint32_t now, uint32_t next_report_time) {
  return now >= next_report_time;
}

// Decides, once per check, whether to print a line. The first check after
// Start finds a line due, barring a wrap-around between the two ticks.
class ProgressPacer {
 public:
  void Start() { next_report_time_ = ProgressTickSource(); }

  bool LineDue() {
    const uint32_t now = ProgressTickSource();
    if (!IsProgressLineDue(now, next_report_time_)) return false;
    next_report_time_ = now + ProgressInterval;  // wraps like the ticks
    return true;
  }

 private:
  uint32_t next_report_time_ = 0;
};

// position * 100 / target_length in IEEE double arithmetic, each step rounded
// to nearest, the quotient rounded to an integer with ties to even; 0 for a
// target length of 0.
int ProgressPercentage(uint64_t position, uint64_t target_length);

// "\rPatching file... N% done." on stdout, flushed: no line feed, so each
// line overwrites the one before.
void PrintProgressLine(int percentage);

// "\rDone. Result crc32=XXXXXXXX   \n": three blanks make it longer than any
// progress line, so it covers the last one. False when standard output
// could not take it (or an earlier line).
bool PrintResultLine(uint32_t crc);

#endif  // PATCHAPPLY_PROGRESS_H_
