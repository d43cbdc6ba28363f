// Judging a pass's result: what the base is to a checked patch, the
// --expect-crc, and a dry run's result line.
#include "filecalls/judge_result.h"

#include <cinttypes>
#include <string>

#include "filecalls/result_pass.h"
#include "files/checked_patch.h"

namespace {

// --expect-crc: the result must have the given CRC-32.
int CheckExpectedCrc(Application* app) {
  // Without an expected value every result passes.
  if (!app->options.has_expected_crc || app->crc == app->options.expected_crc) {
    return 0;
  }
  NoteFailure(app, PT_E_EXPECTED_CRC, nullptr);
  return Abandon(app,
                 Format("the result's crc32 is %08X, not the expected %08X; "
                        "the base (or the patch) is not the one the target "
                        "was made from",
                        static_cast<unsigned>(app->crc),
                        static_cast<unsigned>(app->options.expected_crc)),
                 false);
}

}  // namespace

int JudgeResult(Application* app, bool* up_to_date) {
  *up_to_date = false;
  if (app->sum_base) {
    const EnvelopeHeader& envelope = app->checked.envelope;
    const BaseIdentity identity =
        IdentifyBase(envelope, app->base_length, app->base_crc);
    if (identity == BaseIdentity::kTarget) {
      *up_to_date = true;
      app->already_target = true;
      // A journal found says that an earlier run got this far: it goes,
      // with nothing left to resume. Otherwise the patch may have been
      // made with patchmake's operands swapped (old first): then this is
      // the old version, and what the patch calls its base is the new one.
      const std::string after =
          app->journal_found
              ? Format("; the journal '%s' of an earlier run is removed",
                       app->options.journal)
              : Format(
                    "; if '%s' is the old version, the patch was made the "
                    "wrong way round (patchmake takes the new version "
                    "first)",
                    app->base_name);
      Say(app,
          Format("'%s' already is the target of patch '%s' (%" PRIu64
                 " bytes, crc32 %08X)%s%s",
                 app->base_name, app->patch_name, envelope.target_length,
                 static_cast<unsigned>(envelope.target_crc),
                 app->in_place ? "; nothing to do, nothing was written" : "",
                 after.c_str()));
      if (app->in_place) return 0;
    }
    if (identity == BaseIdentity::kNeither && !app->options.resume) {
      NoteFailure(app, PT_E_NOT_BASE, app->base_name);
      return Abandon(
          app,
          Format("'%s' is neither the base of patch '%s' (%" PRIu64
                 " bytes, crc32 %08X) nor its target (%" PRIu64
                 " bytes, crc32 %08X): it has %" PRIu64
                 " bytes, crc32 %08X. Another file, or one partly patched "
                 "by an interrupted run: --resume applies the patch anyway, "
                 "and the result must still have the target's crc32",
                 app->base_name, app->patch_name, envelope.base_length,
                 static_cast<unsigned>(envelope.base_crc),
                 envelope.target_length,
                 static_cast<unsigned>(envelope.target_crc), app->base_length,
                 static_cast<unsigned>(app->base_crc)),
          false);
    }
  }
  return CheckExpectedCrc(app);
}

// Runs the pass with a null second argument, then judges it. A failed pass is not judged, as its
// sums would not stand for a whole result.
int DryRun(Application* app) {
  int status = ProduceResult(app, nullptr);
  bool up_to_date = false;
  if (status == 0) status = JudgeResult(app, &up_to_date);
  // A base in place that already is the target returns 0 here with result_crc left as it was. Only
  // a result that was judged and is still to be made sets it.
  if (status != 0 || (up_to_date && app->in_place)) return status;
  app->result_crc = true;
  return 0;
}
