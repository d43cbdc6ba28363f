// patchmake [OPTION]... TARGET BASE PATCH
//
// Compares TARGET with BASE in blocks of BlockSize and writes PATCH, which
// turns BASE into TARGET: the target's length, then one record for each group
// of differing bytes, carrying the target's bytes there (make_patch.cc).
#include <cstdint>
#include <cstdio>

#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/program_main.h"
#include "cli/report.h"
#include "patchmake/make_patch.h"
#include "platform/result_folder.h"

namespace {

enum { kPrintCrc, kQuiet, kChecked, kForce, kJson };

const OptionDefinition kOptions[] = {
    {kPrintCrc, 'c', "print-crc", false}, {kQuiet, 'q', "quiet", false},
    {kChecked, 'k', "checked", false},    {kForce, 'f', "force", false},
    {kJson, '\0', "json", false},
};

const char kDescription[] =
    "Compares TARGET (the new version of a file) with BASE (the old version)\n"
    "in blocks of 65536 bytes and writes PATCH, which turns BASE into TARGET\n"
    "(apply it with patchapply). While it works, a progress line is shown on\n"
    "standard error when that is a terminal; otherwise it prints nothing.\n"
    "PATCH '-' is standard output, and a pipe or FIFO as PATCH is written the\n"
    "same way, front to back (not a terminal); BASE or TARGET '-' is standard\n"
    "input (a TARGET read from a pipe is first read into an unnamed temporary\n"
    "file). A file named '-' is ./-. An existing PATCH is replaced only when\n"
    "it is empty or a patch (see --force).\n";

const char kOwnOptions[] =
    "  -k, --checked    write a checked patch: the patch inside an envelope\n"
    "                   with the length and CRC-32 of BASE and of TARGET, so\n"
    "                   that patchapply refuses a wrong base or a damaged or\n"
    "                   cut patch before any write (recommended for every\n"
    "                   patch that is shipped; into a stream it costs one "
    "more\n"
    "                   read of both files)\n"
    "  -f, --force      replace PATCH even when it names a file that is not a\n"
    "                   patch (otherwise refused: the operands are TARGET "
    "BASE\n"
    "                   PATCH)\n"
    "  -c, --print-crc  after a successful run, print \"Target "
    "crc32=XXXXXXXX\"\n"
    "                   on standard output (on standard error when PATCH is\n"
    "                   '-'): the CRC-32 of TARGET, to compare with\n"
    "                   patchapply's result line or to give to its\n"
    "                   --expect-crc\n"
    "  --json           one JSON object on standard output at the end with "
    "the\n"
    "                   run's facts (the fields are in the manual page); no\n"
    "                   progress line and no \"Target crc32=\" line (the "
    "object\n"
    "                   has the CRC-32); PATCH cannot be '-'\n"
    "  -q, --quiet      no progress line\n";

const char kExitStatus[] =
    "Exit status: 0 on success; 1 on a failure, with one line on standard\n"
    "error naming the file and the reason (no incomplete PATCH is left); 2 on\n"
    "a usage error (missing operands, an unknown option).\n";

// In the order in which Run reads them: operands[0] is the target, operands[1] the base,
// operands[2] the patch.
const char* const kOperandNames[] = {"TARGET", "BASE", "PATCH"};

// Filled by position, so the order of the values matters. The number of options is computed from
// the array, here 4 rows, and follows when a row is added.
const ProgramDescription kProgram = {"patchmake",
                                     "usage: patchmake TARGET BASE PATCH",
                                     kDescription,
                                     kOwnOptions,
                                     kExitStatus,
                                     kOptions,
                                     sizeof kOptions / sizeof kOptions[0],
                                     kOperandNames,
                                     3,
                                     3};

int Run(Console* console, int argc, char** argv) {
  // Before any file is opened: none may take a closed stream's number.
  OpenClosedStandardStreams();
  CommandLine line;
  int status = 0;
  if (!ParseCommandLine(console, argc, argv, kProgram, &line, &status))
    return status;
  bool print_crc = false;
  bool quiet = false;
  MakeOptions options;
  for (const GivenOption& option : line.options) {
    if (option.id == kPrintCrc) print_crc = true;
    if (option.id == kQuiet) quiet = true;
    if (option.id == kChecked) options.checked = true;
    if (option.id == kForce) options.force = true;
    if (option.id == kJson) options.json = true;
  }
  if (!CheckOperands(console, kProgram, line, &status)) return status;
  const char* const target_name = line.operands[0];
  const char* const base_name = line.operands[1];
  const char* const patch_name = line.operands[2];
  if (NamesStandardStream(target_name) && NamesStandardStream(base_name)) {
    return ReportUsageError(console, kProgram,
                            "TARGET and BASE cannot both be standard input");
  }
  if (options.json && NamesStandardStream(patch_name)) {
    return ReportUsageError(console, kProgram,
                            "PATCH cannot be standard output with --json: "
                            "the object goes there");
  }

  options.show_progress =
      !quiet && !options.json && IsTerminal(STD_ERROR_HANDLE);
  uint32_t target_crc = 0;
  options.target_crc = print_crc ? &target_crc : nullptr;
  InstallInterruptHandler();
  status = MakePatch(console, target_name, base_name, patch_name, options);
  if (status != 0 || !print_crc || options.json) return status;
  // Standard output carries the patch itself when PATCH is "-".
  std::FILE* const out = NamesStandardStream(patch_name) ? stderr : stdout;
  std::fprintf(out, "Target crc32=%08X\n", static_cast<unsigned>(target_crc));
  if (std::fflush(out) != 0 || std::ferror(out)) {
    return console->Report(
        "cannot write the target's crc32 to standard output; the patch "
        "itself is complete");
  }
  return 0;
}

}  // namespace

// An exception is a failure with one line, never a crash.
int main(int argc, char** argv) {
  Console console(kProgram.name);
  return RunCatchingExceptions(&console, Run, argc, argv);
}
