// Messages on standard error, one line each: "<program>: <text>". The one
// place where the three programs form what they tell the user.
#ifndef CLI_REPORT_H_
#define CLI_REPORT_H_

#include <cstdio>
#include <string>

#include "cli/progress_line.h"
#include "files/failure_text.h"
#include "platform/win32_api.h"

// A program's output to people: its name, where its messages go, the
// progress line that may stand there, and the last message, which --json
// repeats. The main makes one and hands it to all that reports.
class Console {
 public:
  // `program` starts every message and must outlive the console; `stream`
  // takes the messages (standard error, or a test's file).
  explicit Console(const char* program, std::FILE* stream = stderr)
      : program_(program), stream_(stream) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  const char* program() const { return program_; }
  ProgressLine& line() { return line_; }

  // Whether every message first ends a progress line that still stands
  // (ProgressLine::End), so that it starts on a line of its own.
  void SetEndLineFirst(bool end_line_first) {
    end_line_first_ = end_line_first;
  }

  // Writes "<program>: <text>\n" and returns 1, the exit status of a failed
  // run.
  int Report(const std::string& text);
  int ReportF(const char* format, ...) PATCHTOOLS_PRINTF(2, 3);

  // Report(SystemFailure(what, name, GetLastError())).
  int ReportSystemFailure(const char* what, const char* name);

  // "<program>: out of memory" without asking for any more: where memory
  // that a run needs cannot be had (std::bad_alloc, which each program's
  // core catches, with its usual clean-up, and its main as a last resort).
  // Returns 1.
  int ReportOutOfMemory();

  // The text of the last message written (without "<program>: " and the
  // line end), or "" when there was none: --json repeats a failure's words.
  std::string LastReport() const;

 private:
  const char* const program_;
  std::FILE* const stream_;
  ProgressLine line_;
  bool end_line_first_ = false;
  // The last message's whole line; "out of memory" is only flagged, as no
  // memory may be left to keep it.
  std::string last_line_;
  bool last_out_of_memory_ = false;
  size_t last_prefix_ = 0;
};

#endif  // CLI_REPORT_H_
