// The programs' progress lines, "\r<label>... N% done.", overwriting one
// another on a stream of their own or beside the messages, and the result
// line that covers the last of them. One line stands at a time: the one
// that a message or an interrupt must end first.
#ifndef CLI_PROGRESS_LINE_H_
#define CLI_PROGRESS_LINE_H_

#include <cstdint>
#include <cstdio>

#include "files/progress_percentage.h"
#include "platform/win32_api.h"

// Milliseconds between two progress lines, at least.
constexpr uint32_t ProgressInterval = 500;

// Where ticks come from: milliseconds, 32 bits, wrapping.
using TickSource = uint32_t (*)();

// GetTickCount.
uint32_t SystemTicks();

// Whether a line is due at tick `now`. A plain unsigned comparison, with no
// allowance for the tick count's wrap-around: a next report time that has
// wrapped to a small number makes every check due until the tick count wraps
// too, and one just below the wrap holds lines back once it has wrapped.
inline bool IsProgressLineDue(uint32_t now, uint32_t next_report_time) {
  return now >= next_report_time;
}

// Decides, once per check, whether to print a line, by the ticks of
// `ticks` (a test's own clock, or the system's). The first check after
// Start finds a line due, barring a wrap-around between the two ticks.
class ProgressPacer {
 public:
  explicit ProgressPacer(TickSource ticks = SystemTicks) : ticks_(ticks) {}

  void Start() { next_report_time_ = ticks_(); }

  bool LineDue() {
    const uint32_t now = ticks_();
    if (!IsProgressLineDue(now, next_report_time_)) return false;
    next_report_time_ = now + ProgressInterval;  // wraps like the ticks
    return true;
  }

 private:
  TickSource ticks_;
  uint32_t next_report_time_ = 0;
};

// The one progress line of a run that may stand on screen: where it stands
// and how long it is, so that a message or the end can end or blank it.
// One per program, held in its Console (report.h) and handed down.
class ProgressLine {
 public:
  // The standard handle (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) that is a
  // terminal and takes the progress lines, or 0: only there is a standing
  // line ended after an interrupt, so that the message starts on a line of
  // its own.
  void SetTerminal(DWORD std_handle) { terminal_ = std_handle; }

  // "\r<label>... N% done." on `out`, flushed: no line feed, so each line
  // overwrites the one before. It stands until a result line, an end or a
  // clearing.
  void Print(std::FILE* out, const char* label, int percentage);

  // "\n" after a progress line that still stands, on a terminal or not, so
  // that a file or pipe that took it holds whole lines; patchapply's call
  // before every message.
  void End();

  // Blanks a progress line that still stands and puts the cursor back at
  // its start; patchmake's, before a message and at the end.
  void Clear();

  // "\rDone. Result crc32=XXXXXXXX   \n": three blanks make it longer than
  // any progress line, so it covers the last one. `plain`, where no
  // progress line came before it (quiet, and not on a terminal): "Done.
  // Result crc32=XXXXXXXX\n", a line as scripts read it. False when the
  // stream could not take it (or an earlier line).
  bool PrintResult(std::FILE* out, uint32_t crc, bool plain = false);

  // "\rChecked. Result crc32=XXXXXXXX   \n": the result line of a dry run.
  bool PrintChecked(std::FILE* out, uint32_t crc, bool plain = false);

 private:
  void NoteStanding(std::FILE* out, int length);
  bool PrintLast(std::FILE* out, const char* word, uint32_t crc, bool plain);

  DWORD terminal_ = 0;                // the standard handle, when a terminal
  std::FILE* standing_on_ = nullptr;  // where a progress line stands, if any
  int standing_length_ = 0;  // of the line on screen; 0 when there is none
};

#endif  // CLI_PROGRESS_LINE_H_
