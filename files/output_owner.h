// The program on whose behalf the file layer writes: its name, and where it
// keeps what an interrupt must undo. The program handles interrupts
// (cli/interrupt.h); the file layer only tells it, through this small
// interface, and keeps no process state of its own.
#ifndef FILES_OUTPUT_OWNER_H_
#define FILES_OUTPUT_OWNER_H_

#include "platform/win32_api.h"

// What an interrupt must do, as far as the file layer's work goes. Each
// call replaces what the same call said before; what is passed must stay
// valid until it is cleared. Called from the program's own thread; read by
// an interrupt at any moment.
class InterruptNotes {
 public:
  // The file to remove: `name` in `folder` (platform/result_folder.h), open
  // through `handle`, removed only while the name still stands for it. A
  // null name clears it.
  virtual void NoteRemoval(HANDLE folder, const char* name, HANDLE handle) = 0;

  // The whole line to write on standard error, or null for none.
  virtual void NoteMessage(const char* line) = 0;

  // A stream that cannot be taken back: `count` bytes to write to it after
  // the message. A null stream clears it.
  virtual void NoteStreamEnd(HANDLE stream, const void* bytes, DWORD count) = 0;

 protected:
  ~InterruptNotes() = default;
};

struct OutputOwner {
  // In the names of temporary files (".<program>-XXXXXX.tmp") and at the
  // start of the line that an interrupt leaves.
  const char* program = "patchtools";
  // Null: nothing is noted (a test without interrupts).
  InterruptNotes* interrupt = nullptr;

  void NoteRemoval(HANDLE folder, const char* name, HANDLE handle) const {
    if (interrupt != nullptr) interrupt->NoteRemoval(folder, name, handle);
  }
  void NoteMessage(const char* line) const {
    if (interrupt != nullptr) interrupt->NoteMessage(line);
  }
  void NoteStreamEnd(HANDLE stream, const void* bytes, DWORD count) const {
    if (interrupt != nullptr) interrupt->NoteStreamEnd(stream, bytes, count);
  }
};

#endif  // FILES_OUTPUT_OWNER_H_
