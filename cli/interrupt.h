// What an interrupted run leaves behind. Ctrl-C, Ctrl-Break, SIGINT,
// SIGQUIT, SIGTERM, SIGHUP and SIGPIPE remove the temporary output that the run
// has registered (only while its name still stands for the file that the run
// made), write the registered message on standard error and end the
// registered stream; then the program ends as the signal or event would
// have ended it.
#ifndef CLI_INTERRUPT_H_
#define CLI_INTERRUPT_H_

#include "include/patchtools.h"
#include "platform/win32_api.h"

// Once, at start-up. Also makes a file size limit an ordinary write failure.
void InstallInterruptHandler();

// The whole line to write on an interrupt, or null for none. It must stay
// valid until it is cleared.
void SetInterruptMessage(const char* line);

// The program as the owner of the files that a file call of
// include/patchtools.h writes: its name, `program`, and this handler's
// notes, through which the call registers the file to remove, the message
// and the stream to end, into *hooks, the rest of it left as it is.
void ProgramFileHooks(const char* program, pt_file_hooks* hooks);

// Where a progress line stands on a terminal, STD_OUTPUT_HANDLE or
// STD_ERROR_HANDLE, or 0 for nowhere: an interrupt then ends it ("\n")
// before its message, so that the message and the shell's prompt start on
// lines of their own.
void SetInterruptLineEnd(DWORD std_handle);

// What an interrupt does besides its message: the registered file removed,
// the registered stream ended. Only calls that are safe in a signal
// handler; for a run that must end at once without an interrupt (no memory
// left even for an exception).
void UndoAsInterrupted();

#endif  // CLI_INTERRUPT_H_
