#include "patchapply/application.h"

#include <cinttypes>
#include <new>
#include <string>

#include "cli/interrupt.h"
#include "cli/report.h"

uint8_t patch_buffer[kPatchBufferSize];

namespace {

// How a base left partly patched is completed. A checked patch refuses a
// base that is neither its base nor its target unless told to go on.
std::string RerunAdvice(const Application& app) {
  // The journal lets the same command go on, a checked patch included.
  if (app.options.journal != nullptr) {
    return ", running the same command again completes it";
  }
  return app.checked.checked_form
             ? ", running the same patch again with --resume completes it"
             : ", running the same patch again completes it";
}

}  // namespace

int Abandon(Application* app, std::string text, bool rerun_completes) {
  if (app->in_place && app->base_changed) {
    text += Format("; '%s' is partly patched", app->output_name);
    if (rerun_completes) text += RerunAdvice(*app);
  }
  if (!app->in_place && app->output.Discard()) {
    text += Format("; '%s' is incomplete", app->output_name);
  }
  return Report(text);
}

int AbandonWithError(Application* app, const char* what, const char* name,
                     DWORD error) {
  return Abandon(app, SystemFailure(what, name, error));
}

int AbandonWithError(Application* app, const char* what, const char* name) {
  return AbandonWithError(app, what, name, GetLastError());
}

// Where even the message's memory cannot be had, a message that needs none.
int AbandonOutOfMemory(Application* app) {
  try {
    return Abandon(app, "out of memory");
  } catch (const std::bad_alloc&) {
    app->output.Discard();
    return ReportOutOfMemory();
  }
}

int AbandonChangedPatch(Application* app) {
  return Abandon(
      app,
      Format("patch '%s' changed while it was being applied", app->patch_name),
      false);
}

int AbandonShortBase(Application* app, uint64_t position, bool read_failed,
                     DWORD read_error) {
  if (read_failed) {
    return AbandonWithError(app, "cannot read", app->base_name, read_error);
  }
  // The length was checked before: another process has cut it short, and
  // the same patch would now be refused.
  return Abandon(app,
                 Format("base '%s' ended at byte %" PRIu64
                        ", before the patch expected: it was cut short "
                        "while being read",
                        app->base_name, position),
                 false);
}

void NoteBaseChange(void* context) {
  Application* const app = static_cast<Application*>(context);
  if (!app->in_place || app->base_changed) return;
  app->base_changed = true;
  app->interrupt_line =
      Format("%s: interrupted; '%s' is partly patched%s\n", ProgramName(),
             app->output_name, RerunAdvice(*app).c_str());
  SetInterruptMessage(app->interrupt_line.c_str());
}
