#include "cli/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

const char* program_name = "patchtools";
std::FILE* report_stream = nullptr;  // standard error
void (*before_report)() = nullptr;
// The last message's whole line; "out of memory" is only flagged, as no
// memory may be left to keep it.
std::string last_line;
bool last_out_of_memory = false;
size_t last_prefix = 0;

}  // namespace

void SetProgramName(const char* name) { program_name = name; }

const char* ProgramName() { return program_name; }

void SetReportStream(std::FILE* stream) { report_stream = stream; }

void SetBeforeReport(void (*hook)()) { before_report = hook; }

int Report(const std::string& text) {
  if (before_report != nullptr) before_report();
  // One write, so that the line is not torn apart by other output.
  std::string line =
      std::string(program_name) + ": " + EscapeControls(text) + "\n";
  std::FILE* const stream = report_stream != nullptr ? report_stream : stderr;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
  last_prefix = std::strlen(program_name) + 2;
  last_line = std::move(line);
  last_out_of_memory = false;
  return 1;
}

std::string LastReport() {
  if (last_out_of_memory) return "out of memory";
  if (last_line.size() < last_prefix + 1) return std::string();
  return last_line.substr(last_prefix, last_line.size() - last_prefix - 1);
}

int ReportF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatList(format, args);
  va_end(args);
  return Report(text);
}

int ReportSystemFailure(const char* what, const char* name) {
  return Report(SystemFailure(what, name, GetLastError()));
}

void ReportFileCallMessage(void*, const char* text) { Report(text); }

void ReportFileCallOutOfMemory() { ReportOutOfMemory(); }

int ReportOutOfMemory() {
  if (before_report != nullptr) before_report();
  std::FILE* const stream = report_stream != nullptr ? report_stream : stderr;
  std::fputs(program_name, stream);
  std::fputs(": out of memory\n", stream);
  std::fflush(stream);
  last_out_of_memory = true;
  return 1;
}
