#include "cli/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

int Console::Report(const std::string& text) {
  if (end_line_first_) line_.End();
  // One write, so that the line is not torn apart by other output.
  std::string line = std::string(program_) + ": " + EscapeControls(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
  last_prefix_ = std::strlen(program_) + 2;
  last_line_ = std::move(line);
  last_out_of_memory_ = false;
  return 1;
}

std::string Console::LastReport() const {
  if (last_out_of_memory_) return "out of memory";
  if (last_line_.size() < last_prefix_ + 1) return std::string();
  return last_line_.substr(last_prefix_, last_line_.size() - last_prefix_ - 1);
}

int Console::ReportF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatList(format, args);
  va_end(args);
  return Report(text);
}

int Console::ReportSystemFailure(const char* what, const char* name) {
  return Report(SystemFailure(what, name, GetLastError()));
}

int Console::ReportOutOfMemory() {
  if (end_line_first_) line_.End();
  std::fputs(program_, stream_);
  std::fputs(": out of memory\n", stream_);
  std::fflush(stream_);
  last_out_of_memory_ = true;
  return 1;
}
