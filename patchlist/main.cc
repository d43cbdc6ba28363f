// patchlist [OPTION]... PATCH
//
// Prints PATCH as upper-case hexadecimal text: the target length, then one
// line per record with its offset and its data bytes (patch_listing.cc).
#include <cstdio>

#include "patchlib/command_line.h"
#include "patchlist/patch_listing.h"
#include "platform/result_folder.h"

namespace {

const char kDescription[] =
    "Prints PATCH (made by patchmake) as upper-case hexadecimal text on\n"
    "standard output: \"Target file len = \" and the target's length, then "
    "one\n"
    "line per record with its offset, a colon and its data bytes. A damaged\n"
    "patch is listed as far as it goes.\n";

const char kOwnOptions[] = "";

const char kExitStatus[] =
    "Exit status: 0 when the listing is complete; 1 when PATCH cannot be\n"
    "opened or read, is cut short (standard error says where), or standard\n"
    "output cannot be written; 2 on a usage error (a missing operand, an\n"
    "unknown option).\n";

const ProgramDescription kProgram = {"patchlist",
                                     "usage: patchlist PATCH",
                                     kDescription,
                                     kOwnOptions,
                                     kExitStatus,
                                     nullptr,
                                     0};

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: none may take a closed stream's number.
  OpenClosedStandardStreams();
  CommandLine line;
  int status = 0;
  if (!ParseCommandLine(argc, argv, kProgram, &line, &status)) return status;
  if (line.operands.empty()) return ReportMissingOperands(kProgram);
  return ListPatchFile(line.operands[0], stdout);
}
