// The program on whose behalf the file layer writes: its name, and where it
// keeps what an interrupt must undo. The program handles interrupts
// (cli/interrupt.h); the file layer only tells it, through this small
// interface, and keeps no process state of its own.
#ifndef FILES_OUTPUT_OWNER_H_
#define FILES_OUTPUT_OWNER_H_

#include <cstdint>

#include "platform/win32_api.h"

// What an interrupt must do, as far as the file layer's work goes: calls
// of the program's interrupt handler. Each call replaces what the same call
// said before; what is passed must stay valid until it is cleared. Called
// from the program's own thread; read by an interrupt at any moment. Plain
// functions, no virtual calls: a sanitizer checks a virtual call's object
// through a pipe, which a run out of descriptors cannot make. The types are
// those of pt_file_hooks (include/patchtools.h), where a caller hands them
// in: a HANDLE is a void* on every system.
struct InterruptNotes {
  // The file to remove: `name` in `folder` (platform/result_folder.h), open
  // through `handle`, removed only while the name still stands for it. A
  // null name clears it.
  void (*removal)(void* folder, const char* name, void* handle);

  // The whole line to write on standard error, or null for none.
  void (*message)(const char* line);

  // A stream that cannot be taken back (patchmake's PATCH through a pipe):
  // `count` bytes to write to it after the message (a pipe's reader that
  // takes nothing for a second gets none: see SetConsoleCtrlHandler). A
  // null stream clears it.
  void (*stream_end)(void* stream, const void* bytes, uint32_t count);
};

struct OutputOwner {
  // In the names of temporary files (".<program>-XXXXXX.tmp") and at the
  // start of the line that an interrupt leaves.
  const char* program = "patchtools";
  // Null: nothing is noted (a test without interrupts).
  const InterruptNotes* interrupt = nullptr;

  void NoteRemoval(HANDLE folder, const char* name, HANDLE handle) const {
    if (interrupt != nullptr) interrupt->removal(folder, name, handle);
  }
  void NoteMessage(const char* line) const {
    if (interrupt != nullptr) interrupt->message(line);
  }
  void NoteStreamEnd(HANDLE stream, const void* bytes, DWORD count) const {
    if (interrupt != nullptr) interrupt->stream_end(stream, bytes, count);
  }
};

#endif  // FILES_OUTPUT_OWNER_H_
