// patchlist [OPTION]... PATCH
//
// Prints PATCH as upper-case hexadecimal text: the target length, then one
// line per record with its offset and its data bytes (patch_listing.cc).
#include <cstdio>

#include "patchlib/command_line.h"
#include "patchlib/interrupt.h"
#include "patchlib/report.h"
#include "patchlist/patch_listing.h"
#include "platform/result_folder.h"

namespace {

const char kDescription[] =
    "Prints PATCH (made by patchmake) as upper-case hexadecimal text on\n"
    "standard output: \"Target file len = \" and the target's length, then "
    "one\n"
    "line per record with its offset, a colon and its data bytes. A damaged\n"
    "patch is listed as far as it goes. PATCH '-' is standard input; a file\n"
    "named '-' is ./-.\n";

const char kOwnOptions[] = "";

const char kExitStatus[] =
    "Exit status: 0 when the listing is complete and the patch sound; 1 when\n"
    "PATCH cannot be opened or read, is one that patchapply would refuse on\n"
    "its own (cut short, a record beyond the target or out of order; after\n"
    "the listing, standard error gives patchapply's message), or standard\n"
    "output cannot be written; 2 on a usage error (a missing operand, an\n"
    "unknown option).\n";

const char* const kOperandNames[] = {"PATCH"};

const ProgramDescription kProgram = {"patchlist",
                                     "usage: patchlist PATCH",
                                     kDescription,
                                     kOwnOptions,
                                     kExitStatus,
                                     nullptr,
                                     0,
                                     kOperandNames,
                                     1,
                                     1};

int Run(int argc, char** argv) {
  // Before any file is opened: none may take a closed stream's number.
  OpenClosedStandardStreams();
  CommandLine line;
  int status = 0;
  if (!ParseCommandLine(argc, argv, kProgram, &line, &status)) return status;
  if (!CheckOperands(kProgram, line, &status)) return status;
  return ListPatchFile(line.operands[0], stdout);
}

}  // namespace

// An exception is a failure with one line, never a crash.
int main(int argc, char** argv) {
  return RunCatchingExceptions(Run, argc, argv);
}
