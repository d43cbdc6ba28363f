// patchlist [OPTION]... PATCH
//
// Prints PATCH as upper-case hexadecimal text: the target length, then one
// line per record with its offset and its data bytes (patch_listing.cc).
#include <cstdio>

#include "cli/command_line.h"
#include "cli/program_main.h"
#include "cli/report.h"
#include "patchlist/patch_listing.h"
#include "platform/result_folder.h"

namespace {

// The three lines described here are the ones that WalkHeaders puts before a checked patch's
// listing, so the two must change together.
const char kDescription[] =
    "Prints PATCH (made by patchmake) as upper-case hexadecimal text on\n"
    "standard output: \"Target file len = \" and the target's length, then "
    "one\n"
    "line per record with its offset, a colon and its data bytes. A damaged\n"
    "patch is listed as far as it goes. A checked patch (patchmake --checked)\n"
    "is listed the same way after three lines with its envelope's fields:\n"
    "the version, and the base's and the target's length and CRC-32. PATCH\n"
    "'-' is standard input; a file named '-' is ./-.\n";

enum { kSummary, kJson };

const OptionDefinition kOptions[] = {
    {kSummary, 's', "summary", false},
    {kSummary, '\0', "stat", false},
    {kJson, '\0', "json", false},
};

const char kOwnOptions[] =
    "  --json           the summary (--summary, which it implies) as one JSON\n"
    "                   object on standard output (the fields are in the\n"
    "                   manual page)\n"
    "  -s, --summary, --stat\n"
    "                   instead of the listing, one screen whatever the\n"
    "                   patch's size: its form, the target's length (and the\n"
    "                   base's length and both CRC-32s for a checked patch),\n"
    "                   the number of records, the bytes they replace and\n"
    "                   those beyond the base, the first and last offset, and\n"
    "                   the verdict; a file that is not a patch is named so\n"
    "                   after its first invalid record\n";

// Status 1 also covers a patch that was listed in full but is unsound: List flushes standard
// output first and only then reports the fault on standard error.
const char kExitStatus[] =
    "Exit status: 0 when the listing is complete and the patch sound; 1 when\n"
    "PATCH cannot be opened or read, is one that patchapply would refuse on\n"
    "its own (cut short, a record beyond the target or out of order; after\n"
    "the listing, standard error gives patchapply's message), or standard\n"
    "output cannot be written; 2 on a usage error (a missing operand, an\n"
    "unknown option).\n";

const char* const kOperandNames[] = {"PATCH"};

// The initializers go by position, so their order must follow ProgramDescription's fields. The
// sizeof quotient counts the options and is right only while kOptions is an array, not a pointer.
const ProgramDescription kProgram = {"patchlist",
                                     "usage: patchlist PATCH",
                                     kDescription,
                                     kOwnOptions,
                                     kExitStatus,
                                     kOptions,
                                     sizeof kOptions / sizeof kOptions[0],
                                     kOperandNames,
                                     1,
                                     1};

int Run(Console* console, int argc, char** argv) {
  // Before any file is opened: none may take a closed stream's number.
  OpenClosedStandardStreams();
  CommandLine line;
  int status = 0;
  if (!ParseCommandLine(console, argc, argv, kProgram, &line, &status))
    return status;
  bool summary = false;
  bool json = false;
  for (const GivenOption& option : line.options) {
    if (option.id == kSummary) summary = true;
    if (option.id == kJson) json = true;
  }
  if (!CheckOperands(console, kProgram, line, &status)) return status;
  return ListPatchFile(console, line.operands[0], stdout, summary, json);
}

}  // namespace

// An exception is a failure with one line, never a crash.
int main(int argc, char** argv) {
  Console console(kProgram.name);
  return RunCatchingExceptions(&console, Run, argc, argv);
}
