// Before anything is written: the operands refused or opened, the patch
// checked, the base measured and, where the run writes, the output opened
// and its space reserved.
#include "filecalls/apply_setup.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "filecalls/journal.h"
#include "filecalls/patch_check.h"
#include "filecalls/result_pass.h"
#include "files/checked_patch.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/file_holes.h"
#include "files/output_file.h"
#include "files/patch_stream.h"
#include "files/patch_validation.h"
#include "platform/result_folder.h"

namespace {

// A pipe or socket cannot be positioned, and opening one would wait for a
// writer.
bool RefusePipe(Application* app, const char* name, FileKind kind) {
  if (kind != FileKind::kPipe) return false;
  NoteFailure(app, PT_E_UNSUITABLE, name);
  SayF(app, "'%s' is a pipe or socket; a file that can be positioned is needed",
       name);
  return true;
}

// Progress lines would be written into the result.
bool RefuseStandardStream(Application* app, const char* name,
                          const NamedFile& output) {
  if (output.kind() == FileKind::kCharacterDevice) return false;
  static const struct {
    DWORD which;
    const char* stream;
  } kStreams[] = {{STD_OUTPUT_HANDLE, "output"}, {STD_ERROR_HANDLE, "error"}};
  for (const auto& s : kStreams) {
    const HANDLE handle = GetStdHandle(s.which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        output.Is(handle)) {
      NoteFailure(app, PT_E_UNSUITABLE, name);
      SayF(app,
           "'%s' is the program's standard %s; not writing the result "
           "there",
           name, s.stream);
      return true;
    }
  }
  return false;
}

// A disk keeps its length: the target must fit in it.
bool RefuseSmallDisk(Application* app, const char* name, HANDLE handle,
                     uint64_t target_length) {
  if (KindOfFile(handle) != FileKind::kDisk) return false;
  uint64_t disk_length = 0;
  if (!QueryDiskLength(handle, &disk_length)) {
    SaySystemFailure(app, "cannot determine the size of device", name);
    return true;
  }
  if (target_length <= disk_length) return false;
  NoteFailure(app, PT_E_UNSUITABLE, name);
  SayF(app,
       "the target (%" PRIu64 " bytes) does not fit '%s' (%" PRIu64 " bytes)",
       target_length, name, disk_length);
  return true;
}

// A full disk shows before the first write: the new output gets the target's
// length, and space where bytes will be written: the base's data, the
// records in its holes and what lies behind its end. The base's holes stay
// holes. Only an output
// that is to keep holes is made sparse: Windows reserves no space for a
// sparse file, and a base without holes keeps its early full-disk check.
bool ReserveOutput(Application* app) {
  OutputFile& output = app->output;
  const uint64_t target_length = app->checked.target_length;
  const uint64_t copied_end = CopiedEnd(*app);
  HoleMap holes(app->base.handle, app->base_length,
                app->options.query_allocated_ranges);
  const bool has_holes = HasHoleBefore(&holes, copied_end);
  if (!output.Reserve(target_length, has_holes)) return false;
  for (uint64_t at = 0; at < copied_end;) {
    const HoleMap::Extent extent = holes.At(at);
    const uint64_t end = extent.end < copied_end ? extent.end : copied_end;
    if (!extent.hole && !output.ReserveRange(at, end - at)) return false;
    at = end;
  }
  return (copied_end == target_length ||
          output.ReserveRange(copied_end, target_length - copied_end)) &&
         (!has_holes || ReserveRecordsInHoles(app, &holes, &output));
}

// In place, a base that a file system or a device stands on: bytes written
// under a mounted file system corrupt it, and its own writes may undo ours.
// Asked of what was opened, so that a link leads to the file it names.
bool RefuseInUse(Application* app) {
  std::string use;
  if (app->options.force || !DescribeUse(app->base.handle, &use)) return false;
  NoteFailure(app, PT_E_UNSUITABLE, app->base_name);
  SayF(app, "'%s' %s; not patching it in place (--force to do so anyway)",
       app->base_name, use.c_str());
  return true;
}

// After a patch was refused: when BASE looks like a patch, the operands
// were probably given the wrong way round.
std::string SwappedHint(const Application& app) {
  const PatchLikeness base = ClassifyFile(app.base.handle);
  if (base != PatchLikeness::kClassic && base != PatchLikeness::kChecked) {
    return std::string();
  }
  return Format(
      "; '%s' looks like a patch: BASE and PATCH look swapped (the order is "
      "BASE PATCH [OUTPUT])",
      app.base_name);
}

// A checked patch, before any pass over the base: --expect-crc must agree
// with it, and a base whose length is neither the base's nor the target's
// is refused at once. The target's CRC-32 becomes the expected one.
bool AcceptEnvelope(Application* app) {
  const EnvelopeHeader& envelope = app->checked.envelope;
  RunOptions& options = app->options;
  if (options.has_expected_crc && options.expected_crc != envelope.target_crc) {
    NoteFailure(app, PT_E_EXPECTED_CRC, app->patch_name);
    SayF(app,
         "--expect-crc %08X disagrees with patch '%s', whose target has "
         "crc32 %08X",
         static_cast<unsigned>(options.expected_crc), app->patch_name,
         static_cast<unsigned>(envelope.target_crc));
    return false;
  }
  options.has_expected_crc = true;
  options.expected_crc = envelope.target_crc;
  if (!options.resume && !LengthFitsBaseOrTarget(envelope, app->base_length)) {
    NoteFailure(app, PT_E_NOT_BASE, app->base_name);
    SayF(app,
         "'%s' is not the base of patch '%s': it is %" PRIu64
         " bytes long, the patch is for a base of %" PRIu64
         " bytes (crc32 %08X) and makes a target of %" PRIu64 " bytes",
         app->base_name, app->patch_name, app->base_length,
         envelope.base_length, static_cast<unsigned>(envelope.base_crc),
         envelope.target_length);
    return false;
  }
  app->sum_base = true;
  return true;
}

// A checked patch goes on over a partly patched base only with --resume.
const char* ResumeHint(const Application& app) {
  return app.checked.checked_form
             ? " (with --resume if the file is partly patched)"
             : "";
}

// What to do about a journal that is not used: remove it and run again,
// where `maybe` when the base may not be (or no longer be) the file that
// the journal was kept for.
std::string JournalAdvice(const Application& app, bool maybe) {
  const std::string condition =
      maybe ? Format(
                  "if '%s' was restored, or is not the file that the "
                  "journal was kept for, ",
                  app.base_name)
            : std::string();
  return Format(
      "; not using it, nothing was written: %sremove '%s' and run "
      "again%s",
      condition.c_str(), app.options.journal, ResumeHint(app));
}

int RefuseJournal(Application* app, const std::string& reason, bool maybe) {
  NoteFailure(app, PT_E_UNSUITABLE, app->options.journal);
  return Say(app, reason + JournalAdvice(*app, maybe));
}

// --journal, once the patch is checked and the base measured: a journal of
// this base and patch, whose checkpoint the base bears out, is taken up and
// lets a checked patch go on over a partly patched base (the target's
// CRC-32 at the end still proves the result); any other journal refuses the
// run before anything is written. The journal's name is resolved here,
// once.
bool OpenJournal(Application* app) {
  JournalRecord& journal = app->journal;
  journal.base_length = app->base_length;
  journal.target_length = app->checked.target_length;
  journal.patch_length = app->checked.length;
  // Bytes kept in memory were checked without a sum, but for a checked
  // patch's, which its trailer needed; those read from the file were summed
  // on the way.
  journal.patch_crc =
      app->patch_kept && !app->checked.summed
          ? UpdateCrc32(app->kept_patch.get() + app->checked.classic_start,
                        static_cast<size_t>(app->checked.length), 0)
          : app->checked.checksum;
  QueryLastingFileId(app->base.handle, &journal.file_volume,
                     &journal.file_index);
  const char* const name = app->options.journal;
  JournalRecord found;
  std::string failure;
  switch (app->journal_file.Open(name, &found, &failure)) {
    case JournalFound::kNone:
      return true;
    case JournalFound::kRefused:
      NoteFailure(app, PT_E_UNSUITABLE, name);
      Say(app, failure);
      return false;
    case JournalFound::kUnusable:
      RefuseJournal(app, failure, false);
      return false;
    case JournalFound::kFound:
      break;
  }
  switch (MatchJournal(journal, found, app->base_length)) {
    case JournalMatch::kSame:
      break;
    case JournalMatch::kOtherPatch:
      NoteFailure(app, PT_E_UNSUITABLE, name);
      SayF(app,
           "journal '%s' belongs to another patch or base (a patch part of "
           "%" PRIu64 " bytes, crc32 %08X, for a base of %" PRIu64
           " bytes); not using it, nothing was written: finish that run "
           "with its own patch, or, if '%s' was restored or is another "
           "file, remove '%s' and run again%s",
           name, found.patch_length, static_cast<unsigned>(found.patch_crc),
           found.base_length, app->base_name, name, ResumeHint(*app));
      return false;
    case JournalMatch::kOtherFile:
      RefuseJournal(app,
                    Format("journal '%s' belongs to another file than "
                           "'%s' (or to one that had its name before)",
                           name, app->base_name),
                    true);
      return false;
  }
  // Records before the checkpoint are not written again: they must be
  // there, or a classic patch would leave them out without a word.
  if (found.target_position != 0) {
    uint64_t differs_at = 0;
    switch (CheckRecordsInBase(app, found.target_position, &differs_at)) {
      case RecordsInBase::kThere:
        break;
      case RecordsInBase::kMissing:
        RefuseJournal(
            app,
            Format("journal '%s' says that '%s' is patched up to byte "
                   "%" PRIu64 " of the result, but byte %" PRIu64
                   " is not the patch's",
                   name, app->base_name, found.target_position, differs_at),
            true);
        return false;
      case RecordsInBase::kReadFailed:
        SaySystemFailure(app, "cannot read", app->base_name);
        return false;
      case RecordsInBase::kPatchReadFailed:
        SaySystemFailure(app, "cannot read", app->patch_name);
        return false;
    }
  }
  // The file as it is known now, where the journal did not know it.
  found.file_volume = journal.file_volume;
  found.file_index = journal.file_index;
  journal = found;
  app->journal_found = true;
  app->options.resume = true;
  return true;
}

}  // namespace

int OpenRun(Application* app) {
  const bool patch_stream = IsPatchStream(app->patch_name);
  // In place the base's name.
  app->output_found = NamedFile(app->output_name);
  const NamedFile& output = app->output_found;
  if (RefusePipe(app, app->base_name,
                 app->in_place ? output.kind() : KindOfName(app->base_name)) ||
      (!app->in_place && RefusePipe(app, app->output_name, output.kind()))) {
    return 1;
  }
  if (!app->base.OpenExisting(app->base_name)) {
    return SaySystemFailure(app, "cannot open", app->base_name);
  }
  if (patch_stream) {
    // Read once into a file of its own, then checked and applied as any.
    std::string failure;
    if (!SpoolPatchStream(app->owner.program, app->patch_name, app->output_name,
                          app->memory->patch_buffer, kPatchBufferSize,
                          &app->patch, &failure)) {
      NoteFailure(app, PT_E_SYSTEM, app->patch_name, GetLastError());
      return Say(app, failure);
    }
  } else if (!app->patch.OpenExisting(app->patch_name)) {
    return SaySystemFailure(app, "cannot open", app->patch_name);
  }
  // Writing would destroy bytes that are still to be read: the output
  // replaces its name's file, and patching the patch overwrites its records.
  if (app->in_place && IsSameFile(app->base.handle, app->patch.handle)) {
    NoteFailure(app, PT_E_UNSUITABLE, app->patch_name);
    return SayF(app, "'%s' and '%s' are the same file; not patching it",
                app->base_name, app->patch_name);
  }
  if (!app->in_place &&
      (output.Is(app->base.handle) || output.Is(app->patch.handle))) {
    NoteFailure(app, PT_E_UNSUITABLE, app->output_name);
    return SayF(app, "'%s' is the base or the patch; not overwriting it",
                app->output_name);
  }
  if (RefuseStandardStream(app, app->output_name, output)) return 1;

  app->patch_kept =
      KeepPatchBytes(app->patch.handle, app->options.kept_patch_limit,
                     &app->kept_patch, &app->kept_count);
  std::string failure;
  if (!CheckPatch(app->patch.handle,
                  app->patch_kept ? app->kept_patch.get() : nullptr,
                  app->kept_count, app->memory->patch_buffer, kPatchBufferSize,
                  app->patch_name, &app->checked, &failure)) {
    const std::string hint = SwappedHint(*app);
    if (!hint.empty()) {
      const size_t question = failure.rfind(kSwappedQuestion);
      if (question != std::string::npos) failure.resize(question);
    }
    if (app->checked.read_error != 0) {
      NoteFailure(app, PT_E_SYSTEM, app->patch_name, app->checked.read_error);
    } else {
      NoteFailure(app, PT_E_DAMAGED, app->patch_name);
    }
    return Say(app, failure + hint);
  }
  app->patch_sound = true;
  uint64_t& base_length = app->base_length;
  if (!QueryFileLength(app->base.handle, &base_length)) {
    return SaySystemFailure(app, "cannot determine the length of",
                            app->base_name);
  }
  app->base_measured = true;
  if (app->options.journal != nullptr && !OpenJournal(app)) return 1;
  if (app->checked.checked_form && !AcceptEnvelope(app)) return 1;
  if (base_length < app->checked.base_needed) {
    NoteFailure(app, PT_E_NOT_BASE, app->base_name);
    return SayF(app,
                "base '%s' is shorter than the patch expects: %" PRIu64
                " bytes, the patch takes bytes up to %" PRIu64,
                app->base_name, base_length, app->checked.base_needed);
  }

  if (app->in_place && (RefuseSmallDisk(app, app->base_name, app->base.handle,
                                        app->checked.target_length) ||
                        RefuseInUse(app))) {
    return 1;
  }
  if (app->options.check_only) {
    if (!app->in_place && output.kind() == FileKind::kDisk) {
      // Looked at, not opened for writing.
      const HANDLE query =
          CreateFileA(app->output_name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      const bool refused = query != INVALID_HANDLE_VALUE &&
                           RefuseSmallDisk(app, app->output_name, query,
                                           app->checked.target_length);
      if (query != INVALID_HANDLE_VALUE) CloseHandle(query);
      if (refused) return 1;
    }
    return kGoOn;
  }
  if (app->in_place) {
    // A second, writable handle on the base, with a position of its own.
    if (!app->in_place_output.OpenExisting(app->base_name,
                                           GENERIC_READ | GENERIC_WRITE)) {
      const DWORD error = GetLastError();
      NoteFailure(app, PT_E_SYSTEM, app->base_name, error);
      return SayF(app, "cannot open '%s' for writing: %s", app->base_name,
                  DescribeSystemError(error).c_str());
    }
    // The name may stand for another file by now: the records go only into
    // the file that was read and checked.
    if (!IsSameFile(app->in_place_output.handle, app->base.handle)) {
      NoteFailure(app, PT_E_CHANGED, app->base_name);
      return SayF(
          app,
          "'%s' was replaced by another file while it was being read; not "
          "patching it",
          app->base_name);
    }
    app->output_handle = app->in_place_output.handle;
  } else {
    std::string failure;
    if (!app->output.Open(app->output_name, &failure)) {
      NoteFailure(app, PT_E_SYSTEM, app->output_name, GetLastError());
      return Say(app, failure);
    }
    app->output_handle = app->output.handle();
    if (RefuseSmallDisk(app, app->output_name, app->output_handle,
                        app->checked.target_length)) {
      app->output.Discard();
      return 1;
    }
    if (!ReserveOutput(app)) {
      return AbandonWithError(app, "cannot write", app->output_name);
    }
  }
  return kGoOn;
}
