// patchapply [OPTION]... BASE PATCH [OUTPUT]
//
// Turns BASE into the target that PATCH describes: in place with two
// operands, into a new OUTPUT with three (BASE then stays as it is); further
// operands are ignored (apply_patch.cc).
#include <cstdint>
#include <string>

#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/program_main.h"
#include "cli/report.h"
#include "patchapply/apply_patch.h"
#include "platform/result_folder.h"

namespace {

enum { kQuiet, kExpectCrc, kCheck, kResume, kJournal, kJson, kForce };

const OptionDefinition kOptions[] = {
    {kQuiet, 'q', "quiet", false},    {kExpectCrc, 'e', "expect-crc", true},
    {kCheck, 'n', "check", false},    {kCheck, '\0', "dry-run", false},
    {kResume, '\0', "resume", false}, {kJournal, '\0', "journal", true},
    {kJson, '\0', "json", false},     {kForce, 'f', "force", false},
};

// Plain text that nothing ties to the code: the 500 ms and the quoted result lines must be changed
// here by hand when the program's behaviour changes.
const char kDescription[] =
    "Turns BASE into the target file that PATCH (made by patchmake)\n"
    "describes: in place with two operands, into a new OUTPUT with three\n"
    "(BASE then stays as it is). The whole patch, and the base's length, are\n"
    "checked before anything is written. A progress line on standard output\n"
    "is rewritten at most every 500 ms, and the last line gives the CRC-32 of\n"
    "the result, to compare with the target's (patchmake --print-crc):\n"
    "\"Done. Result crc32=XXXXXXXX\" (\"Checking patch...\" and \"Checked.\" "
    "for\n"
    "a dry run).\n"
    "PATCH '-' is standard input; it and a pipe or FIFO as PATCH are read\n"
    "once into an unnamed temporary file and checked and applied from there.\n"
    "A file named '-' is ./-.\n"
    "A checked patch (patchmake --checked) also names its base and its\n"
    "target: a damaged or cut patch, or a BASE that is neither, is refused\n"
    "before anything is written, the result must have the target's CRC-32,\n"
    "and a BASE that already is the target is said so (exit status 0; in\n"
    "place nothing is written).\n";

const char kOwnOptions[] =
    "  -e, --expect-crc=XXXXXXXX\n"
    "                   the result must have this CRC-32 (8 hexadecimal\n"
    "                   digits, either case, 0x allowed), or the run fails\n"
    "                   with exit status 1: into OUTPUT, no OUTPUT is left;\n"
    "                   in place, a read-only pass computes the result's CRC\n"
    "                   first and BASE is not touched on a mismatch (a BASE\n"
    "                   already patched, or partly patched by an interrupted\n"
    "                   run, passes and is completed)\n"
    "  -f, --force      patch BASE in place even when it is mounted, attached\n"
    "                   to a loop device or otherwise in use (refused without\n"
    "                   it, before any write)\n"
    "  --journal=FILE   in place, keep the run's last checkpoint in FILE\n"
    "                   (the base flushed first) and remove it at the end;\n"
    "                   a run that finds FILE goes on from its checkpoint\n"
    "                   once BASE is found to be the file it was kept for\n"
    "                   and to hold the records before it; a FILE of another\n"
    "                   file, base or patch, or damaged, is refused with\n"
    "                   nothing written\n"
    "  --json           no progress or result lines: one JSON object on\n"
    "                   standard output at the end with the run's facts (the\n"
    "                   fields are in the manual page); messages stay on\n"
    "                   standard error\n"
    "  -n, --check, --dry-run\n"
    "                   a dry run: nothing is opened for writing; the patch\n"
    "                   and BASE are checked as in a real run, and the last\n"
    "                   line is \"Checked. Result crc32=XXXXXXXX\"\n"
    "  -q, --quiet      no progress lines (the last line stays)\n"
    "  --resume         with a checked patch, apply it to a BASE that is\n"
    "                   neither the base it was made for nor its target (one\n"
    "                   partly patched by an interrupted run); the result\n"
    "                   must still have the target's CRC-32\n";

const char kExitStatus[] =
    "Exit status: 0 on success; 1 on a failure, with one line on standard\n"
    "error naming the file and the reason (a damaged or mismatched patch, a\n"
    "result whose CRC-32 is not the expected one); 2 on a usage error\n"
    "(missing operands, an unknown option, a bad option value).\n";

// In the order in which Run indexes line.operands: 0, 1 and the optional 2.
const char* const kOperandNames[] = {"BASE", "PATCH", "OUTPUT"};

const ProgramDescription kProgram = {"patchapply",
                                     "usage: patchapply BASE PATCH [OUTPUT]",
                                     kDescription,
                                     kOwnOptions,
                                     kExitStatus,
                                     kOptions,
                                     sizeof kOptions / sizeof kOptions[0],
                                     kOperandNames,
                                     2,
                                     3};

// Counts on the letters a to f standing together, as they do in ASCII: 'C' gives 2 + 10 = 12. The
// -1 also answers for a sign or a space, which ParseCrc then refuses.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 8 hexadecimal digits, either case: the notation of the result line
// and of patchmake --print-crc, and nothing looser; a C-style 0x or 0X
// before them is taken too, as people write it so.
bool ParseCrc(const char* text, uint32_t* crc) {
  // text[1] is read only after a '0', so an empty text is not read past its end. Since x is no
  // digit, the skip cannot eat part of a plain number, and a bare 0x is left with no digits and
  // refused.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  uint32_t value = 0;
  int digits = 0;
  for (; text[digits] != '\0'; ++digits) {
    const int digit = HexDigitValue(text[digits]);
    // A ninth digit is refused before the shift, which would push the first one out of the 32
    // bits.
    if (digit < 0 || digits == 8) return false;
    // Each digit moves the earlier ones up by four bits: 1A2B3C4D goes through 0x1, 0x1A and 0x1A2
    // to 0x1A2B3C4D.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  if (digits != 8) return false;
  *crc = value;
  return true;
}

int Run(Console* console, int argc, char** argv) {
  // Before any file is opened: none may take a closed stream's number.
  OpenClosedStandardStreams();
  CommandLine line;
  int status = 0;
  if (!ParseCommandLine(console, argc, argv, kProgram, &line, &status))
    return status;
  ApplyOptions options;
  for (const GivenOption& option : line.options) {
    if (option.id == kQuiet) options.quiet = true;
    if (option.id == kCheck) options.check_only = true;
    if (option.id == kResume) options.resume = true;
    if (option.id == kForce) options.force = true;
    if (option.id == kJournal) options.journal = option.value;
    if (option.id == kJson) options.json = true;
    if (option.id == kExpectCrc) {
      if (!ParseCrc(option.value, &options.expected_crc)) {
        return ReportUsageError(
            console, kProgram,
            std::string("'") + option.value +
                "' is not a CRC-32 for --expect-crc: 8 hexadecimal "
                "digits are expected, e.g. 1A2B3C4D");
      }
      options.has_expected_crc = true;
    }
  }
  if (!CheckOperands(console, kProgram, line, &status)) return status;
  // Standard input holds the patch at most, and standard output carries the
  // progress and result lines.
  if (NamesStandardStream(line.operands[0])) {
    return ReportUsageError(
        console, kProgram,
        "BASE cannot be standard input: it is read more than once (name a "
        "file called '-' as ./-)");
  }
  if (line.operands.size() > 2 && NamesStandardStream(line.operands[2])) {
    return ReportUsageError(
        console, kProgram,
        "OUTPUT cannot be standard output: it carries the progress and "
        "result lines (name a file called '-' as ./-)");
  }
  if (options.journal != nullptr &&
      (line.operands.size() > 2 || options.check_only)) {
    return ReportUsageError(
        console, kProgram,
        "--journal is for a run that patches BASE in place: not with OUTPUT "
        "or --check");
  }
  if (options.journal != nullptr && options.journal[0] == '\0') {
    return ReportUsageError(console, kProgram, "--journal needs a file name");
  }
  if (options.journal != nullptr && NamesStandardStream(options.journal)) {
    return ReportUsageError(
        console, kProgram,
        "--journal needs a file that is kept and replaced, not a standard "
        "stream (name a file called '-' as ./-)");
  }
  options.progress_on_terminal = IsTerminal(STD_OUTPUT_HANDLE);
  options.plain_last_line = options.quiet && !options.progress_on_terminal;
  InstallInterruptHandler();
  return ApplyPatch(console, line.operands[0], line.operands[1],
                    line.operands.size() > 2 ? line.operands[2] : nullptr,
                    options);
}

}  // namespace

// An exception is a failure with one line, never a crash.
int main(int argc, char** argv) {
  Console console(kProgram.name);
  return RunCatchingExceptions(&console, Run, argc, argv);
}
