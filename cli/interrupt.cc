#include "cli/interrupt.h"

#include <atomic>
#include <cstring>

#include "platform/result_folder.h"

namespace {

// Process state, as an interrupt (a signal handler on POSIX, another
// thread on Windows) must reach it and can be handed nothing.
std::atomic<HANDLE> removal_folder{nullptr};
std::atomic<const char*> removal_name{nullptr};
std::atomic<HANDLE> removal_handle{nullptr};
std::atomic<const char*> message{nullptr};
std::atomic<DWORD> line_end{0};
std::atomic<HANDLE> stream{nullptr};
std::atomic<const void*> stream_end{nullptr};
std::atomic<DWORD> stream_end_count{0};

void RemoveRegisteredFile() {
  const char* const name = removal_name.load();
  const HANDLE folder = removal_folder.load();
  const HANDLE handle = removal_handle.load();
  if (name != nullptr && handle != nullptr &&
      FolderNameIsOpenFile(folder, name, handle)) {
    DeleteFileInFolder(folder, name);
  }
}

void EndRegisteredStream() {
  const HANDLE stream_handle = stream.load();
  if (stream_handle != nullptr) {
    DWORD written = 0;
    WriteFile(stream_handle, stream_end.load(), stream_end_count.load(),
              &written, nullptr);
  }
}

// Only calls that are safe in a signal handler.
BOOL WINAPI OnInterrupt(DWORD /*event*/) {
  RemoveRegisteredFile();
  const DWORD line_end_handle = line_end.load();
  if (line_end_handle != 0) {
    DWORD written = 0;
    WriteFile(GetStdHandle(line_end_handle), "\n", 1, &written, nullptr);
  }
  const char* const line = message.load();
  if (line != nullptr) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line,
              static_cast<DWORD>(std::strlen(line)), &written, nullptr);
  }
  EndRegisteredStream();
  return FALSE;  // on to EndProcess
}

// What the file layer notes, kept where this handler reads it. Each value
// is stored before the one that makes it count (the name, the stream), and
// that one is cleared first.
void NoteRemoval(void* folder, const char* name, void* handle) {
  if (name == nullptr) {
    removal_name.store(nullptr);
    removal_handle.store(nullptr);
    removal_folder.store(nullptr);
  } else {
    removal_folder.store(folder);
    removal_handle.store(handle);
    removal_name.store(name);
  }
}

void NoteStreamEnd(void* stream_handle, const void* bytes, uint32_t count) {
  if (stream_handle == nullptr) {
    stream.store(nullptr);
    return;
  }
  stream_end.store(bytes);
  stream_end_count.store(count);
  stream.store(stream_handle);
}

// Ends the process as an interrupt does, whatever a system's default
// handler would do (some end with status 0).
BOOL WINAPI EndProcess(DWORD /*event*/) { ExitProcess(STATUS_CONTROL_C_EXIT); }

}  // namespace

void InstallInterruptHandler() {
  // Called latest first: the clean-up, then the end.
  SetConsoleCtrlHandler(EndProcess, TRUE);
  SetConsoleCtrlHandler(OnInterrupt, TRUE);
}

void ProgramFileHooks(const char* program, pt_file_hooks* hooks) {
  hooks->program = program;
  hooks->note_removal = NoteRemoval;
  hooks->note_message = SetInterruptMessage;
  hooks->note_stream_end = NoteStreamEnd;
}

void SetInterruptMessage(const char* line) { message.store(line); }

void SetInterruptLineEnd(DWORD std_handle) { line_end.store(std_handle); }

void UndoAsInterrupted() {
  RemoveRegisteredFile();
  EndRegisteredStream();
}
