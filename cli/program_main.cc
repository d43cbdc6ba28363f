#include "cli/program_main.h"

#include <atomic>
#include <exception>
#include <new>

#include "cli/interrupt.h"

namespace {

// Process state, as std::terminate must reach it and can be handed
// nothing: the console of the run under way.
std::atomic<Console*> terminate_console{nullptr};

// std::terminate: an exception that could not even be made, for want of
// memory (or one that no code catches). Nothing here asks for memory.
[[noreturn]] void OnTerminate() {
  Console* const console = terminate_console.load();
  if (console != nullptr) console->ReportOutOfMemory();
  UndoAsInterrupted();
  ExitProcess(1);
}

}  // namespace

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
