/*
 * Turns argv into options and operands for a program described by a ProgramDescription.
 * ParseCommandLine has ReadOptions collect the options in order, using FindLong and FindShort,
 * then answers help and version itself and hands the remaining options to the caller. A false
 * result means that the program is to end with *status, which is 0 after a help or version text
 * that could be written. Option values point into argv and are not copied.
 */
#include "patchlib/command_line.h"

#include <cstdio>
#include <cstring>

#include "patchlib/report.h"

#ifndef PATCHTOOLS_VERSION
#error "PATCHTOOLS_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

// Negative, so that a program can number its own options from 0 up without meeting these.
enum : int { kHelp = -1, kVersion = -2 };

const OptionDefinition kCommonOptions[] = {
    {kHelp, 'h', "help", false},
    {kVersion, 'V', "version", false},
};

const OptionDefinition* FindShort(const ProgramDescription& program,
                                  char name) {
  // The common options are searched first, so a program's own definition cannot take over -h or
  // -V.
  for (const OptionDefinition& definition : kCommonOptions) {
    if (definition.short_name == name) return &definition;
  }
  for (size_t i = 0; i < program.option_count; ++i) {
    if (program.options[i].short_name == name) return &program.options[i];
  }
  return nullptr;
}

const OptionDefinition* FindLong(const ProgramDescription& program,
                                 const char* name, size_t length) {
  const auto matches = [&](const OptionDefinition& definition) {
    // The lengths are compared first because `name` may run on into "=value"; a shortened option
    // name does not match either.
    return definition.long_name != nullptr &&
           std::strlen(definition.long_name) == length &&
           std::strncmp(definition.long_name, name, length) == 0;
  };
  for (const OptionDefinition& definition : kCommonOptions) {
    if (matches(definition)) return &definition;
  }
  for (size_t i = 0; i < program.option_count; ++i) {
    if (matches(program.options[i])) return &program.options[i];
  }
  return nullptr;
}

// Reads the options from argv[*next] on and leaves *next at the first
// operand. An empty result means success, otherwise it is the reason.
std::string ReadOptions(int argc, char** argv,
                        const ProgramDescription& program, int* next,
                        std::vector<GivenOption>* given) {
  int i = *next;
  for (; i < argc; ++i) {
    const char* const arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') break;  // an operand, or "-"
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (arg[1] == '-') {
      const char* const name = arg + 2;
      const char* const equals = std::strchr(name, '=');
      const size_t length = equals != nullptr
                                ? static_cast<size_t>(equals - name)
                                : std::strlen(name);
      const std::string shown = "--" + std::string(name, length);
      const OptionDefinition* const definition =
          FindLong(program, name, length);
      if (definition == nullptr) return "unknown option '" + shown + "'";
      const char* value = nullptr;
      if (definition->takes_value) {
        if (equals != nullptr) {
          value = equals + 1;
        } else if (i + 1 < argc) {
          // The next argument is taken as the value whatever it looks like, even if it begins with
          // '-'.
          value = argv[++i];
        } else {
          return "option '" + shown + "' needs a value";
        }
      } else if (equals != nullptr) {
        return "option '" + shown + "' takes no value";
      }
      given->push_back({definition->id, value});
      continue;
    }
    // A group of short options; one that takes a value ends the group.
    for (const char* p = arg + 1; *p != '\0'; ++p) {
      // If 'n' takes no value and 'o' takes one, "-nofile" gives n, then o with the value "file";
      // "-no file" gives the same.
      const OptionDefinition* const definition = FindShort(program, *p);
      if (definition == nullptr) {
        return std::string("unknown option '-") + *p + "'";
      }
      if (!definition->takes_value) {
        given->push_back({definition->id, nullptr});
        continue;
      }
      if (p[1] != '\0') {
        given->push_back({definition->id, p + 1});
      } else if (i + 1 < argc) {
        given->push_back({definition->id, argv[++i]});
      } else {
        return std::string("option '-") + *p + "' needs a value";
      }
      // Leaves the group, since the rest of it, or the argument after it, was used up as the
      // value.
      break;
    }
  }
  *next = i;
  return std::string();
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, const ProgramDescription& program,
                      CommandLine* line, int* status) {
  SetProgramName(program.name);
  std::vector<GivenOption> given;
  // argv[0] is the program's name; with an argc of 0 there is none to pass over.
  int next = argc > 0 ? 1 : 0;
  // All options are read before any is acted on, so a wrong one is reported even when --help
  // stands before it.
  const std::string reason = ReadOptions(argc, argv, program, &next, &given);
  if (!reason.empty()) {
    *status = ReportUsageError(program, reason);
    return false;
  }
  bool help = false;
  bool version = false;
  line->options.clear();
  for (const GivenOption& option : given) {
    if (option.id == kHelp) {
      help = true;
    } else if (option.id == kVersion) {
      version = true;
    } else {
      line->options.push_back(option);
    }
  }
  // Help wins when both help and version are given.
  if (help) {
    std::printf(
        "%s\n\n%s\nOptions:\n%s"
        "  -h, --help       print this help and exit\n"
        "  -V, --version    print the version and exit\n"
        "  --               end of the options: what follows is an operand, "
        "even\n"
        "                   if it begins with '-' (or name the file ./-name)\n"
        "\n%s",
        program.usage, program.description, program.options_help,
        program.exit_status);
  } else if (version) {
    std::printf("%s (patchtools) %s\n", program.name, PATCHTOOLS_VERSION);
  }
  // The text may still be in the buffer; flushing here lets a full disk or closed output show in
  // the exit status.
  if (help || version) {
    *status = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    if (*status != 0) {
      Report("cannot write to standard output");
    }
    return false;
  }
  // Options end at the first operand, so in "a -h" both words are operands.
  line->operands.assign(argv + next, argv + argc);
  return true;
}

int ReportMissingOperands(const ProgramDescription& program) {
  std::fprintf(stderr, "%s\n", program.usage);
  return 2;
}

int ReportUsageError(const ProgramDescription& program,
                     const std::string& reason) {
  std::fprintf(stderr, "%s\n", program.usage);
  Report(reason);
  return 2;
}

bool IsTerminal(DWORD std_handle) {
  const HANDLE handle = GetStdHandle(std_handle);
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE when it
  // fails.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so files and pipes give false.
  return GetConsoleMode(handle, &mode) != FALSE;
}
