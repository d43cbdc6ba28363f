#include "filecalls/application.h"

#include <cinttypes>
#include <cstdarg>
#include <new>
#include <string>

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

int Say(const Application* app, const std::string& text) {
  if (app->message != nullptr) {
    app->message(app->user, EscapeControls(text).c_str());
  }
  return 1;
}

int SayF(const Application* app, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatList(format, args);
  va_end(args);
  return Say(app, text);
}

void NoteFailure(Application* app, int code, const char* name, DWORD error) {
  // In place the output is the base.
  const pt_file_role role = name == nullptr                ? PT_FILE_NONE
                            : name == app->base_name       ? PT_FILE_BASE
                            : name == app->patch_name      ? PT_FILE_PATCH
                            : name == app->output_name     ? PT_FILE_OUTPUT
                            : name == app->options.journal ? PT_FILE_JOURNAL
                                                           : PT_FILE_NONE;
  app->failure.Note(code, name, role, error);
}

int SaySystemFailure(Application* app, const char* what, const char* name) {
  const DWORD error = GetLastError();
  NoteFailure(app, PT_E_SYSTEM, name, error);
  return Say(app, SystemFailure(what, name, error));
}

namespace {

// What an abandoned run leaves behind, in the words that follow its
// failure's ("" for nothing); a new output is discarded here.
std::string LeftBehind(Application* app, bool rerun_completes) {
  std::string text;
  if (app->in_place && app->base_changed) {
    text += Format("; '%s' is partly patched", app->output_name);
    if (rerun_completes) text += RerunAdvice(*app);
  }
  if (!app->in_place && app->output.Discard()) {
    text += Format("; '%s' is incomplete", app->output_name);
  }
  return text;
}

int SayOutOfMemory(const Application* app) {
  if (app->out_of_memory != nullptr) {
    app->out_of_memory(app->user);
  } else if (app->message != nullptr) {
    app->message(app->user, "out of memory");
  }
  return 1;
}

}  // namespace

int Abandon(Application* app, std::string text, bool rerun_completes) {
  return Say(app, text + LeftBehind(app, rerun_completes));
}

int AbandonWithError(Application* app, const char* what, const char* name,
                     DWORD error) {
  NoteFailure(app, PT_E_SYSTEM, name, error);
  return Abandon(app, SystemFailure(what, name, error));
}

int AbandonWithError(Application* app, const char* what, const char* name) {
  return AbandonWithError(app, what, name, GetLastError());
}

// Where even the message's memory cannot be had, a message that needs none.
int AbandonOutOfMemory(Application* app) {
  app->failure.status = PT_E_MEMORY;
  try {
    const std::string left = LeftBehind(app, true);
    if (left.empty()) return SayOutOfMemory(app);
    return Say(app, "out of memory" + left);
  } catch (const std::bad_alloc&) {
    app->output.Discard();
    return SayOutOfMemory(app);
  }
}

int AbandonChangedPatch(Application* app) {
  NoteFailure(app, PT_E_CHANGED, app->patch_name);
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
  NoteFailure(app, PT_E_CHANGED, app->base_name);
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
      EscapeControls(Format("%s: interrupted; '%s' is partly patched%s",
                            app->owner.program, app->output_name,
                            RerunAdvice(*app).c_str())) +
      "\n";
  app->owner.NoteMessage(app->interrupt_line.c_str());
}
