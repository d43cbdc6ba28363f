// The command-line conventions that the three programs share, those of
// getopt_long: options may stand before, between or after the operands;
// "--" ends them, and with POSIXLY_CORRECT set in the environment so does
// the first operand. A lone "-" is an operand (a standard stream). Short
// options may be grouped ("-qc"); a value follows its option as the next
// argument, or joined to it ("-eVALUE", "--name=VALUE"); a long option may
// be shortened to any prefix that names it alone ("--print" for
// "--print-crc"). -h/--help and -V/--version are understood by every
// program. An unknown option or a missing or unwanted value is a usage
// error: the usage line, the reason and "Try '<program> --help'." on
// stderr, exit status 2.
#ifndef CLI_COMMAND_LINE_H_
#define CLI_COMMAND_LINE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "cli/report.h"
#include "platform/win32_api.h"

// One option of a program, besides -h and -V.
struct OptionDefinition {
  int id;                 // what the program knows it by
  char short_name;        // '\0' for none
  const char* long_name;  // without the leading "--"; null for none
  bool takes_value;
};

// What --help prints: the usage line, the description, "Options:" with the
// program's own options and then -h, -V and --, and the exit statuses.
struct ProgramDescription {
  const char* name;          // "patchmake"
  const char* usage;         // "usage: patchmake TARGET BASE PATCH"
  const char* description;   // a paragraph, ending in a line end
  const char* options_help;  // the program's own option lines, or ""
  const char* exit_status;   // "Exit status: ...", ending in a line end
  const OptionDefinition* options;
  size_t option_count;
  // The operands' names in the usage line ("TARGET", ...): the first
  // `required_operands` must be given, and any beyond all of them are
  // ignored with a warning.
  const char* const* operand_names;
  size_t required_operands;
  size_t operand_count;
};

// An option as given, in command-line order.
struct GivenOption {
  int id;
  const char* value;  // null for an option without a value
};

struct CommandLine {
  std::vector<GivenOption> options;  // never -h or -V
  std::vector<const char*> operands;
};

// Reads the options and operands of argv. Returns true when the program is
// to go on with *line. Otherwise *status is the exit status: 0 after the help
// or the version was printed on stdout, 2 after a usage error (told on
// `console`, as every message below).
bool ParseCommandLine(Console* console, int argc, char** argv,
                      const ProgramDescription& program, CommandLine* line,
                      int* status);

// After the program has looked at its option values: a usage error when
// operands are missing (returns false with *status 2), otherwise a warning
// on stderr for each operand beyond the program's last, which is ignored.
bool CheckOperands(Console* console, const ProgramDescription& program,
                   const CommandLine& line, int* status);

// The usage line, "<program>: <reason>" and "Try '<program> --help'." on
// stderr; returns 2.
int ReportUsageError(Console* console, const ProgramDescription& program,
                     const std::string& reason);

// True for the operand "-", which stands for standard input or output, as
// the library's file calls take it too (a file called "-" is named ./-).
bool NamesStandardStream(const char* operand);

// True when the standard handle (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE) is a
// terminal or console: only there is a progress line worth showing.
bool IsTerminal(DWORD std_handle);

#endif  // CLI_COMMAND_LINE_H_
