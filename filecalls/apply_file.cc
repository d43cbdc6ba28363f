// pt_apply_file: a patch applied to files, in place, or into a new output
// with the base left as it is. The application itself is the library's applier
// (result_pass.cc): one pass front to back, the base read a window at a time
// with the records that fall in it laid over it, and every byte of the result
// through a running CRC-32, returned for the caller to compare with the
// target's. Into a new output whole windows are written; in place only the
// records, near ones together, so that a patch of many small records costs
// a few system calls per window, not per record.
//
// Before anything is created or opened for writing, the patch is checked in
// a pass of its own (patch_check.cc), and the base's length against what the
// patch takes from it (apply_setup.cc), so that a damaged or mismatched
// patch changes nothing. A patch of up to FileCallHooks::kept_patch_limit
// bytes is read once, into memory, for both passes; a longer one is read
// again, and the application fails if its bytes changed since they were
// checked.
#include <cinttypes>
#include <memory>
#include <new>
#include <string>

#include "filecalls/application.h"
#include "filecalls/apply_setup.h"
#include "filecalls/file_calls.h"
#include "filecalls/journal.h"
#include "filecalls/judge_result.h"
#include "filecalls/result_pass.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/file_holes.h"
#include "files/patch_stream.h"

namespace {

// Everything after the patch has been checked and the output opened.
int Apply(Application* app) {
  const bool has_records = HasRecords(*app);
  int status = 0;
  if (app->in_place && app->options.has_expected_crc) {
    // The base is touched only once its result is known to be the target.
    // A base that is already patched, in whole or in part, passes.
    app->progress_passes = 2;
    status = ProduceResult(app, nullptr);
    bool up_to_date = false;
    if (status == 0) status = JudgeResult(app, &up_to_date);
    if (status != 0 || up_to_date) return status;
    app->progress_pass = 1;
    // Known now; the writing pass need not read the base's tail again.
    app->sum_base = false;
  }
  if (app->journal_found) {
    // Said only now: a base found to be the target already is said so
    // instead.
    SayF(app,
         "resuming from the journal '%s' at byte %" PRIu64
         " of the patch (byte %" PRIu64 " of the result)",
         app->options.journal, app->journal.patch_position,
         app->journal.target_position);
  }
  if (app->options.journal != nullptr && has_records &&
      app->journal.target_position == 0) {
    // Before the base changes: a run cut short from here on is known by
    // its journal, and the next one goes on without --resume.
    std::string failure;
    if (!app->journal_file.Write(app->journal, &failure)) {
      NoteFailure(app, PT_E_SYSTEM, app->options.journal, GetLastError());
      return Say(app, failure);
    }
  }
  if (has_records || !app->in_place) {
    // A full disk shows before the base changes. A reservation lengthens
    // the base, long before the first record may be written: from here an
    // interrupt or a failure says that it is changed. A failed one gives
    // the old length back.
    if (app->in_place && IsRegularFile(app->output_handle)) {
      // Most files have no holes, and then the patch is not read for it.
      HoleMap holes(app->base.handle, app->base_length,
                    app->options.query_allocated_ranges);
      if (HasHoleBefore(&holes, CopiedEnd(*app)) &&
          !ReserveRecordsInHoles(app, &holes, nullptr)) {
        return AbandonWithError(app, "cannot write", app->output_name);
      }
    }
    const bool lengthens = app->in_place &&
                           app->checked.target_length > app->base_length &&
                           IsRegularFile(app->output_handle);
    if (lengthens) NoteBaseChange(app);
    if (app->in_place && !ReserveInPlace(app->output_handle, app->base_length,
                                         app->checked.target_length)) {
      const DWORD error = GetLastError();
      app->base_changed = false;
      app->owner.NoteMessage(nullptr);
      return AbandonWithError(app, "cannot write", app->output_name, error);
    }
    app->journal_pass = app->options.journal != nullptr;
    status = ProduceResult(app, app->output_handle);
    app->journal_pass = false;
    bool up_to_date = false;
    if (status == 0) status = JudgeResult(app, &up_to_date);
    if (status != 0) return status;
  }

  // The writing pass has set the result's length and flushed it; a patch
  // without records in place makes no pass, and only cuts the base.
  if (!app->result_final) {
    if (!SetOutputLength(app, app->checked.target_length)) {
      return AbandonWithError(app, "cannot set the length of",
                              app->output_name);
    }
    // On the disk before the result line says so.
    if (app->in_place && !FlushFileBuffers(app->output_handle)) {
      return AbandonWithError(app, "cannot write", app->output_name);
    }
  }
  if (app->in_place) {
    app->in_place_output.handle = nullptr;
    // Some file systems report a failed write only at the close.
    if (!CloseHandle(app->output_handle)) {
      return AbandonWithError(app, "cannot write", app->output_name);
    }
  } else {
    std::string failure;
    if (!app->output.Commit(&failure)) {
      NoteFailure(app, PT_E_SYSTEM, app->output_name, GetLastError());
      return Say(app, failure);
    }
  }
  app->owner.NoteMessage(nullptr);
  app->output_handle = nullptr;

  // A result complete on disk; a patch without records has no CRC-32 to
  // show.
  app->result_crc = has_records;
  return 0;
}

// After a complete run in place: the base is flushed (Apply has done so,
// unless it found the base already the target), then the journal goes.
int EndJournal(Application* app) {
  if (app->output_handle != nullptr && !FlushFileBuffers(app->output_handle)) {
    return SaySystemFailure(app, "cannot write", app->output_name);
  }
  std::string failure;
  if (!app->journal_file.Remove(&failure)) {
    const DWORD error = GetLastError();
    NoteFailure(app, error == NO_ERROR ? PT_E_UNSUITABLE : PT_E_SYSTEM,
                app->options.journal, error);
    return SayF(app, "'%s' is patched, but %s", app->base_name,
                failure.c_str());
  }
  return 0;
}

// What the run learnt, for a caller that reports it in full.
void NoteFacts(const Application& app, FileCallFacts* facts) {
  const PatchFacts& patch = app.checked;
  facts->checked_form = patch.checked_form;
  facts->patch_known = app.patch_sound;
  if (app.patch_sound) {
    facts->patch_length =
        patch.classic_start + patch.length +
        (patch.checked_form ? uint64_t{kEnvelopeTrailerSize} : 0);
    facts->target_length = patch.target_length;
    facts->records = patch.records;
    facts->bytes_replaced = patch.bytes_replaced;
  }
  facts->base_known = app.base_measured;
  facts->base_length = app.base_length;
}

// From the opens to the end of the run. Handles still open afterwards are
// left in *app for ApplyPatch to close.
int OpenAndApply(Application* app) {
  const int status = OpenRun(app);
  if (status != kGoOn) return status;
  return app->options.check_only ? DryRun(app) : Apply(app);
}

}  // namespace

int ApplyFile(const char* base_name, const char* patch_name,
              const char* output_name, const pt_file_options* options,
              pt_file_result* result, const FileCallHooks& hooks) {
  Application app(hooks.owner);
  app.base_name = base_name;
  app.patch_name = patch_name;
  app.in_place = output_name == nullptr;
  app.output_name = app.in_place ? base_name : output_name;
  app.options.kept_patch_limit = hooks.kept_patch_limit;
  app.options.query_allocated_ranges = hooks.query_allocated_ranges;
  if (options != nullptr) {
    app.options.check_only = (options->flags & PT_FILE_CHECK_ONLY) != 0;
    app.options.has_expected_crc = (options->flags & PT_FILE_EXPECT_CRC) != 0;
    app.options.expected_crc = options->expected_crc;
    app.options.resume = (options->flags & PT_FILE_RESUME) != 0;
    app.options.force = (options->flags & PT_FILE_FORCE) != 0;
    app.options.journal = options->journal;
    app.user = options->user;
    app.message = options->message;
    app.progress = options->progress;
  }
  app.out_of_memory = hooks.out_of_memory;
  int status = 1;
  try {
    // Before any file is touched.
    const std::unique_ptr<ApplyMemory> memory(new ApplyMemory);
    app.memory = memory.get();
    status = OpenAndApply(&app);
    if (status == 0 && app.options.journal != nullptr) {
      status = EndJournal(&app);
    }
  } catch (const std::bad_alloc&) {
    status = AbandonOutOfMemory(&app);
  }
  app.owner.NoteMessage(nullptr);
  for (const HANDLE handle :
       {app.base.handle, app.patch.handle, app.in_place_output.handle}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  if (hooks.facts != nullptr) NoteFacts(app, hooks.facts);
  result->facts = (app.result_crc ? PT_FILE_RESULT_CRC : 0u) |
                  (app.already_target ? PT_FILE_ALREADY_TARGET : 0u);
  result->crc = app.crc;
  if (status == 0) return PT_OK;
  if (app.in_place && app.base_changed) {
    result->facts |= PT_FILE_PARTLY_PATCHED;
  }
  return app.failure.Fill(result);
}

int pt_apply_file(const char* base, const char* patch, const char* output,
                  const pt_file_options* options, pt_file_result* result) {
  return pt_apply_file_hooked(base, patch, output, options, nullptr, result);
}

int pt_apply_file_hooked(const char* base, const char* patch,
                         const char* output, const pt_file_options* options,
                         const pt_file_hooks* given, pt_file_result* result) {
  const int started =
      StartFileCall(base != nullptr && patch != nullptr, options, result);
  if (started != PT_OK) return started;
  // A journal is for a run that writes in place, and names a file: as the
  // program's usage errors.
  const char* const journal = options != nullptr ? options->journal : nullptr;
  if (journal != nullptr &&
      (output != nullptr || (options->flags & PT_FILE_CHECK_ONLY) != 0 ||
       journal[0] == '\0' || IsStandardStreamOperand(journal))) {
    return PT_E_ARGUMENT;
  }
  return RunFileCall(given, [&](const FileCallHooks& hooks) {
    return ApplyFile(base, patch, output, options, result, hooks);
  });
}
