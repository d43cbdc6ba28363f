#include "cli/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/report.h"

#ifndef PATCHTOOLS_VERSION
#error "PATCHTOOLS_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

enum : int { kHelp = -1, kVersion = -2 };

const OptionDefinition kCommonOptions[] = {
    {kHelp, 'h', "help", false},
    {kVersion, 'V', "version", false},
};

// Every option of the program, the common ones first, through `visit`.
template <typename Visit>
void ForEachOption(const ProgramDescription& program, Visit visit) {
  for (const OptionDefinition& definition : kCommonOptions) visit(definition);
  for (size_t i = 0; i < program.option_count; ++i) visit(program.options[i]);
}

const OptionDefinition* FindShort(const ProgramDescription& program,
                                  char name) {
  const OptionDefinition* found = nullptr;
  ForEachOption(program, [&](const OptionDefinition& definition) {
    if (found == nullptr && definition.short_name == name) found = &definition;
  });
  return found;
}

// The long option that `name` (`length` bytes, without "--") stands for: its
// whole name, or a prefix of one option's name alone (of several names of
// one option, also). Null with the reason in *reason otherwise.
const OptionDefinition* FindLong(const ProgramDescription& program,
                                 const char* name, size_t length,
                                 std::string* reason) {
  const std::string shown = "--" + std::string(name, length);
  const OptionDefinition* exact = nullptr;
  std::vector<const OptionDefinition*> prefixed;
  ForEachOption(program, [&](const OptionDefinition& definition) {
    if (definition.long_name == nullptr ||
        std::strncmp(definition.long_name, name, length) != 0) {
      return;
    }
    if (std::strlen(definition.long_name) == length) exact = &definition;
    prefixed.push_back(&definition);
  });
  if (exact != nullptr) return exact;
  if (length == 0 || prefixed.empty()) {
    *reason = "unknown option '" + shown + "'";
    return nullptr;
  }
  for (const OptionDefinition* other : prefixed) {
    if (other->id != prefixed[0]->id) {
      *reason = "option '" + shown + "' is ambiguous; possibilities:";
      for (const OptionDefinition* p : prefixed) {
        *reason += std::string(" '--") + p->long_name + "'";
      }
      return nullptr;
    }
  }
  return prefixed[0];
}

// Reads the long option argv[*i] ("--name" or "--name=value"), moving *i
// past a value that follows it. An empty result means success, otherwise it
// is the reason.
std::string ReadLongOption(int argc, char** argv,
                           const ProgramDescription& program, int* i,
                           std::vector<GivenOption>* given) {
  const char* const name = argv[*i] + 2;
  const char* const equals = std::strchr(name, '=');
  const size_t length = equals != nullptr ? static_cast<size_t>(equals - name)
                                          : std::strlen(name);
  std::string reason;
  const OptionDefinition* const definition =
      FindLong(program, name, length, &reason);
  if (definition == nullptr) return reason;
  const std::string shown = std::string("--") + definition->long_name;
  const char* value = nullptr;
  if (definition->takes_value) {
    if (equals != nullptr) {
      value = equals + 1;
    } else if (*i + 1 < argc) {
      value = argv[++*i];
    } else {
      return "option '" + shown + "' needs a value";
    }
  } else if (equals != nullptr) {
    return "option '" + shown + "' takes no value";
  }
  given->push_back({definition->id, value});
  return std::string();
}

// Reads a group of short options, argv[*i]; one that takes a value ends the
// group.
std::string ReadShortOptions(int argc, char** argv,
                             const ProgramDescription& program, int* i,
                             std::vector<GivenOption>* given) {
  for (const char* p = argv[*i] + 1; *p != '\0'; ++p) {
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
    } else if (*i + 1 < argc) {
      given->push_back({definition->id, argv[++*i]});
    } else {
      return std::string("option '-") + *p + "' needs a value";
    }
    break;
  }
  return std::string();
}

bool Given(const std::vector<GivenOption>& given, int id) {
  for (const GivenOption& option : given) {
    if (option.id == id) return true;
  }
  return false;
}

// Sorts argv into options and operands, in command-line order each. Stops at
// the first bad option: an empty result means success, otherwise it is the
// reason.
std::string ReadArguments(int argc, char** argv,
                          const ProgramDescription& program,
                          std::vector<GivenOption>* given,
                          std::vector<const char*>* operands) {
  const bool operand_ends_options = std::getenv("POSIXLY_CORRECT") != nullptr;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* const arg = argv[i];
    if (options_ended || arg[0] != '-' || arg[1] == '\0') {
      operands->push_back(arg);
      if (operand_ends_options) options_ended = true;
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_ended = true;
      continue;
    }
    const std::string reason =
        arg[1] == '-' ? ReadLongOption(argc, argv, program, &i, given)
                      : ReadShortOptions(argc, argv, program, &i, given);
    if (!reason.empty()) return reason;
  }
  return std::string();
}

void PrintHelp(const ProgramDescription& program) {
  std::printf(
      "%s\n\n%s\nOptions:\n%s"
      "  -h, --help       print this help and exit\n"
      "  -V, --version    print the version and exit\n"
      "  --               end of the options: what follows is an operand, "
      "even\n"
      "                   if it begins with '-' (or name the file ./-name)\n"
      "\nOptions may also follow the operands. A long option may be shortened "
      "to a\n"
      "prefix that names it alone.\n"
      "\n%s",
      program.usage, program.description, program.options_help,
      program.exit_status);
}

}  // namespace

bool ParseCommandLine(Console* console, int argc, char** argv,
                      const ProgramDescription& program, CommandLine* line,
                      int* status) {
  std::vector<GivenOption> given;
  line->operands.clear();
  const std::string reason =
      ReadArguments(argc, argv, program, &given, &line->operands);
  // As with getopt_long, --help or --version before a bad option still
  // counts: the program stops at the first option that ends it.
  const bool help = Given(given, kHelp);
  const bool version = Given(given, kVersion);
  if (help) {
    PrintHelp(program);
  } else if (version) {
    std::printf("%s (patchtools) %s\n", program.name, PATCHTOOLS_VERSION);
  } else if (!reason.empty()) {
    *status = ReportUsageError(console, program, reason);
    return false;
  }
  if (help || version) {
    *status = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    if (*status != 0) {
      console->Report("cannot write to standard output");
    }
    return false;
  }
  line->options.clear();
  for (const GivenOption& option : given) line->options.push_back(option);
  return true;
}

bool CheckOperands(Console* console, const ProgramDescription& program,
                   const CommandLine& line, int* status) {
  const size_t given = line.operands.size();
  if (given < program.required_operands) {
    std::string reason = given + 1 < program.required_operands
                             ? "missing operands:"
                             : "missing operand:";
    for (size_t i = given; i < program.required_operands; ++i) {
      reason += std::string(" ") + program.operand_names[i];
    }
    *status = ReportUsageError(console, program, reason);
    return false;
  }
  for (size_t i = program.operand_count; i < given; ++i) {
    console->ReportF("extra operand '%s' ignored", line.operands[i]);
  }
  return true;
}

int ReportUsageError(Console* console, const ProgramDescription& program,
                     const std::string& reason) {
  std::fprintf(stderr, "%s\n", program.usage);
  console->Report(reason);
  std::fprintf(stderr, "Try '%s --help'.\n", program.name);
  return 2;
}

bool IsTerminal(DWORD std_handle) {
  const HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

bool NamesStandardStream(const char* operand) {
  return std::strcmp(operand, "-") == 0;
}
