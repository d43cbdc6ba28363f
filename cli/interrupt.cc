#include "cli/interrupt.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <new>

#include "platform/result_folder.h"

namespace {

// The programs' only process state: what an interrupt (a signal handler on
// POSIX, another thread on Windows) or std::terminate must reach, and
// neither can be handed anything.
std::atomic<Console*> terminate_console{nullptr};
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

// std::terminate: an exception that could not even be made, for want of
// memory (or one that no code catches). Nothing here asks for memory.
[[noreturn]] void OnTerminate() {
  Console* const console = terminate_console.load();
  if (console != nullptr) console->ReportOutOfMemory();
  RemoveRegisteredFile();
  EndRegisteredStream();
  ExitProcess(1);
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

int RunCatchingExceptions(Console* console,
                          int (*body)(Console* console, int argc, char** argv),
                          int argc, char** argv) {
  terminate_console.store(console);
  std::set_terminate(OnTerminate);
  int status = 1;
  try {
    status = body(console, argc, argv);
  } catch (const std::bad_alloc&) {
    status = console->ReportOutOfMemory();
  } catch (const std::exception& exception) {
    try {
      status = console->Report(exception.what());
    } catch (const std::bad_alloc&) {
      status = console->ReportOutOfMemory();
    }
  }
  // The console is the caller's, and may be gone once this returns.
  terminate_console.store(nullptr);
  return status;
}
