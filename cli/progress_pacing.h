// The pacing and the percentage of the programs' progress lines, and the
// progress line that patchmake shows on a terminal.
#ifndef CLI_PROGRESS_PACING_H_
#define CLI_PROGRESS_PACING_H_

#include <cstdint>
#include <cstdio>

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
int ProgressPercentage(uint64_t position, uint64_t total);

// "\r<label>... N% done." on `out`, paced by a ProgressPacer, for a program
// whose only other output on that stream is its messages: Clear blanks the
// line before one of them, or at the end, so that none is left half-written.
// Does nothing unless enabled.
class ProgressLine {
 public:
  explicit ProgressLine(const char* label) : label_(label) {}

  // Lines go to `out` from here on, when `enabled`.
  void Start(bool enabled, std::FILE* out) {
    enabled_ = enabled;
    out_ = out;
    pacer_.Start();
  }

  // A line for `position` of `total`, when one is due.
  void Update(uint64_t position, uint64_t total);

  // Blanks the last line, if any, and puts the cursor back at its start.
  void Clear();

 private:
  std::FILE* out_ = nullptr;
  const char* label_;
  bool enabled_ = false;
  int shown_length_ = 0;  // of the line on screen; 0 when there is none
  ProgressPacer pacer_;
};

#endif  // CLI_PROGRESS_PACING_H_
