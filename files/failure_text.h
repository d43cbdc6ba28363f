// The words of a failure, formed where it happens and printed by the
// program (cli/report.h): printf into a string, and a system call's failure
// with the system's reason.
#ifndef FILES_FAILURE_TEXT_H_
#define FILES_FAILURE_TEXT_H_

#include <cstdarg>
#include <string>

#include "platform/win32_api.h"

#if defined(__MINGW_PRINTF_FORMAT)
#define PATCHTOOLS_PRINTF(format_index, first_arg) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, format_index, first_arg)))
#elif defined(__GNUC__)
#define PATCHTOOLS_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define PATCHTOOLS_PRINTF(format_index, first_arg)
#endif

// printf into a string of whatever length the text needs.
std::string Format(const char* format, ...) PATCHTOOLS_PRINTF(1, 2);

// As Format, with the arguments in a va_list.
std::string FormatList(const char* format, va_list args);

// "<what> '<name>': <the system's reason for `error`>".
std::string SystemFailure(const char* what, const char* name, DWORD error);

// `text`, a message whose names stand in single quotes, with each run of
// control bytes (below 0x20, and DEL) as the shell writes them, $'...'
// (\a \b \t \n \v \f \r, \NNN in octal otherwise), closing the quote
// before it and opening it again after: 'a<LF>b' reads 'a'$'\n''b', and
// 'a<LF>' 'a'$'\n'. A name
// with a line feed or an escape sequence thus neither splits the message
// nor reaches the terminal as such; any other text, bytes above 0x7F
// included, stays as it is. Every line that prints a name is formed
// through it.
std::string EscapeControls(const std::string& text);

#endif  // FILES_FAILURE_TEXT_H_
