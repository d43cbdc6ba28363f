// Messages on standard error, one line each: "<program>: <text>". The one
// place where the three programs form what they tell the user.
#ifndef CLI_REPORT_H_
#define CLI_REPORT_H_

#include <cstdio>
#include <string>

#include "files/failure_text.h"
#include "platform/win32_api.h"

// The name that starts every message; set once, at start-up.
void SetProgramName(const char* name);
const char* ProgramName();

// Where messages go: standard error unless a caller (a test) says otherwise.
void SetReportStream(std::FILE* stream);

// Called before every message (or null): a program that keeps a progress
// line on a terminal ends it there, so that the message starts on a line of
// its own.
void SetBeforeReport(void (*hook)());

// Writes "<program>: <text>\n" to standard error and returns 1, the exit
// status of a failed run.
int Report(const std::string& text);
int ReportF(const char* format, ...) PATCHTOOLS_PRINTF(1, 2);

// The text of the last message written (without "<program>: " and the
// line end), or "" when there was none: --json repeats a failure's words.
std::string LastReport();

// Report(SystemFailure(what, name, GetLastError())).
int ReportSystemFailure(const char* what, const char* name);

// "<program>: out of memory" without asking for any more: where memory that
// a run needs cannot be had (std::bad_alloc, which each program's core
// catches, with its usual clean-up, and its main as a last resort).
// Returns 1.
int ReportOutOfMemory();

// A file call's message callback (include/patchtools.h): `text` reported.
// `user` is not used. Where memory ran out, the calls of the programs say
// so through FileCallHooks::out_of_memory, ReportOutOfMemory's form:
void ReportFileCallMessage(void* user, const char* text);
void ReportFileCallOutOfMemory();

#endif  // CLI_REPORT_H_
