// Applying a patch: in place, or into a new output with the base left as it
// is. The application itself is the library's applier (result_pass.cc): one
// pass front to back, the base read a window at a time with the records
// that fall in it laid over it, and every byte of the result through a
// running CRC-32, printed at the end for the user to compare with the
// target's. Into a new output whole windows are written; in place only the
// records, near ones together, so that a patch of many small records costs
// a few system calls per window, not per record.
//
// Before anything is created or opened for writing, the patch is checked in
// a pass of its own (patch_check.cc), and the base's length against what the
// patch takes from it (apply_setup.cc), so that a damaged or mismatched
// patch changes nothing. A patch of up to ApplyOptions::kept_patch_limit
// bytes is read once, into memory, for both passes; a longer one is read
// again, and the application fails if its bytes changed since they were
// checked.
#include "patchapply/apply_patch.h"

#include <new>
#include <string>

#include "cli/interrupt.h"
#include "cli/progress_line.h"
#include "cli/report.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/file_holes.h"
#include "patchapply/application.h"
#include "patchapply/apply_setup.h"
#include "patchapply/journal.h"
#include "patchapply/judge_result.h"
#include "patchapply/result_pass.h"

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
  if (app->options.journal != nullptr && has_records &&
      app->journal.target_position == 0) {
    // Before the base changes: a run cut short from here on is known by
    // its journal, and the next one goes on without --resume.
    std::string failure;
    if (!WriteJournal(app->options.journal, app->journal, &failure)) {
      return Report(failure);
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
      SetInterruptMessage(nullptr);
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
    if (!app->output.Commit(&failure)) return Report(failure);
  }
  SetInterruptMessage(nullptr);
  app->output_handle = nullptr;

  // The result line only for a result that is complete on disk; a patch
  // without records prints none.
  if (has_records && !PrintResultLine(app->options.out, app->crc)) {
    return ReportF(
        "cannot write the result line to standard output; '%s' "
        "is complete",
        app->output_name);
  }
  return 0;
}

// After a complete run in place: the base is flushed (Apply has done so,
// unless it found the base already the target), then the journal goes.
int EndJournal(Application* app) {
  if (app->output_handle != nullptr && !FlushFileBuffers(app->output_handle)) {
    return ReportSystemFailure("cannot write", app->output_name);
  }
  std::string failure;
  if (!RemoveJournal(app->options.journal, &failure)) return Report(failure);
  return 0;
}

// From the opens to the end of the run. Handles still open afterwards are
// left in *app for ApplyPatch to close.
int OpenAndApply(Application* app) {
  const int status = OpenRun(app);
  if (status != kGoOn) return status;
  return app->options.check_only ? DryRun(app) : Apply(app);
}

}  // namespace

int ApplyPatch(const char* base_name, const char* patch_name,
               const char* output_name, const ApplyOptions& options) {
  SetProgramName("patchapply");
  SetReportStream(options.err);
  BuildCrc32Table();
  Application app;
  app.base_name = base_name;
  app.patch_name = patch_name;
  app.in_place = output_name == nullptr;
  app.output_name = app.in_place ? base_name : output_name;
  app.options = options;
  app.pacer = ProgressPacer(options.progress_ticks);
  SetProgressTerminal(options.progress_on_terminal ? STD_OUTPUT_HANDLE : 0);
  SetBeforeReport(EndProgressLine);
  int status = 1;
  try {
    status = OpenAndApply(&app);
    if (status == 0 && options.journal != nullptr) status = EndJournal(&app);
  } catch (const std::bad_alloc&) {
    status = AbandonOutOfMemory(&app);
  }
  SetBeforeReport(nullptr);
  SetInterruptLineEnd(0);
  SetInterruptMessage(nullptr);
  for (const HANDLE handle :
       {app.base.handle, app.patch.handle, app.in_place_output.handle}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  return status;
}
