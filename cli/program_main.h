// A program's main around its body: an exception that escapes is a failure
// with one message, never a crash.
#ifndef CLI_PROGRAM_MAIN_H_
#define CLI_PROGRAM_MAIN_H_

#include "cli/report.h"

// Calls `body`, a program's main, with `console` and returns its exit
// status. An exception that escapes it is a failure, not a crash: one line
// on `console` ("out of memory" for std::bad_alloc, or its text) and exit
// status 1, after whatever the body held was given back as the exception
// passed. Where not even the exception can be made (no memory for it:
// std::terminate), the run ends with "out of memory" and exit status 1 all
// the same, after the clean-up of an interrupt (the registered file
// removed, the stream ended).
int RunCatchingExceptions(Console* console,
                          int (*body)(Console* console, int argc, char** argv),
                          int argc, char** argv);

#endif  // CLI_PROGRAM_MAIN_H_
