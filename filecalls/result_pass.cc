// The passes of patchapply over the library's applier: the patch's checked
// bytes are fed to it again, and its callbacks read the base through its
// hole map, write the result through an OutputCursor, keep the journal's
// checkpoints and print the progress lines. The holes of the base are the
// applier's runs of zeros: summed without a read, and not written where no
// record falls in them (in place they are there already; a new file reads
// as zeros where nothing is written; a dry run writes nothing).
//
// What went wrong is said where it is found, in the callback, with today's
// words; the applier's own codes then only say that the callback stopped
// it. A code that no callback explains is the patch's, which the check
// found sound: it changed since.
#include "filecalls/result_pass.h"

#include <cstring>
#include <string>

#include "filecalls/output_cursor.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/patch_reader.h"
#include "files/progress_percentage.h"
#include "include/patchtools.h"

namespace {

size_t ApplierMemoryLength() {
  const size_t wanted = pt_applier_size() + kWindowSize;
  return wanted < sizeof ApplyMemory::applier ? wanted
                                              : sizeof ApplyMemory::applier;
}

// A checkpoint every this many bytes of the result or of the patch, each
// costing a flush of the base and of the journal.
constexpr uint64_t kCheckpointResultStep = 16 << 20;
constexpr uint64_t kCheckpointPatchStep = 4 << 20;

// A pass over the patch after the check: through its kept bytes, or through
// the file again, limited to the bytes that were checked and summed.
struct PatchPass {
  explicit PatchPass(const Application& app)
      : file(app.patch.handle, app.memory->patch_buffer, kPatchBufferSize),
        kept(app.patch_kept ? app.kept_patch.get() + app.checked.classic_start
                            : nullptr,
             app.patch_kept ? static_cast<uint32_t>(app.checked.length) : 0),
        reader(app.patch_kept ? kept : file) {}

  // From the classic part's start; false when the file cannot be
  // positioned (GetLastError() says why).
  bool Start(const Application& app) {
    const uint64_t start = app.checked.classic_start;
    kept.CountFrom(start);
    if (app.patch_kept) return true;
    if (!MoveFilePosition(app.patch.handle, static_cast<int64_t>(start),
                          FILE_BEGIN)) {
      return false;
    }
    file.CountFrom(start);
    file.LimitAndSum(app.checked.length);
    return true;
  }

  PatchReader file;
  PatchReader kept;
  PatchReader& reader;
};

// Feeds the applier the patch's bytes until they end, a read fails (the
// reader says so) or the applier stops; returns the applier's status.
int FeedPatch(PatchReader* reader, pt_applier* applier) {
  for (;;) {
    const uint8_t* bytes = nullptr;
    const uint32_t count = reader->TakeBuffered(&bytes);
    if (count == 0) return PT_OK;
    const int status = pt_feed(applier, bytes, count, nullptr);
    if (status != PT_OK) return status;
  }
}

// After the classic part: a checked patch's trailer as the check found it.
// Then nothing more: a byte behind is a patch that changed.
bool RestUnchanged(const Application& app, PatchReader* reader) {
  if (app.checked.checked_form) {
    uint8_t trailer[kEnvelopeTrailerSize];
    if (!reader->ReadBehindLimit(trailer, sizeof trailer) ||
        std::memcmp(trailer, app.checked.trailer, sizeof trailer) != 0) {
      return false;
    }
  }
  return !reader->MoreBehindLimit();
}

// The patch must not have changed since it was checked: the same bytes, and
// nothing behind them.
bool PatchUnchanged(const Application& app, PatchReader* reader) {
  return !reader->failed() &&
         reader->position() == app.checked.classic_start + app.checked.length &&
         reader->checksum() == app.checked.checksum &&
         RestUnchanged(app, reader);
}

// Once the patch has been fed whole. Returns 0, or the exit status after a
// message.
int CheckPatchUnchanged(Application* app, PatchPass* pass) {
  // Kept bytes were read to the end of the file, where the patch handle
  // stays: a record appended since would be behind them.
  const bool changed = app->patch_kept ? pass->file.MoreBehindLimit()
                                       : !PatchUnchanged(*app, &pass->reader);
  // A read that failed there says nothing about the patch: its own message.
  const PatchReader& last = app->patch_kept ? pass->file : pass->reader;
  if (changed && last.failed()) {
    return AbandonWithError(app, "cannot read", app->patch_name, last.error());
  }
  if (changed) return AbandonChangedPatch(app);
  return 0;
}

// The base's CRC-32 goes on over `count` of its bytes at `start` (zeros
// when `bytes` is null): those inside the length measured at the start,
// and each once, though the applier may be told of a run twice.
void SumBase(Application* app, uint64_t start, const uint8_t* bytes,
             uint64_t count) {
  if (!app->sum_base) return;
  uint64_t end = start + count;
  if (end > app->base_length) end = app->base_length;
  if (start < app->base_summed) {
    if (bytes != nullptr) bytes += app->base_summed - start;
    start = app->base_summed;
  }
  if (start >= end) return;
  app->base_crc =
      bytes == nullptr
          ? UpdateCrc32Zeros(end - start, app->base_crc)
          : UpdateCrc32(bytes, static_cast<size_t>(end - start), app->base_crc);
  app->base_summed = end;
}

// The base's bytes behind the target length, which no result needs, into
// its CRC-32, through the patch's buffer, which the patch no longer needs.
// Returns 0, or the exit status after a message.
int SumBaseTail(Application* app, HoleAwareReader* base) {
  ReadThroughHoles tail;
  tail.stop = ReadThroughHoles::kAtLength;
  tail.length_known = true;
  tail.length = app->base_length;
  tail.buffer = app->memory->patch_buffer;
  tail.buffer_size = kPatchBufferSize;
  tail.take = [](void* user, uint64_t offset, const uint8_t* bytes,
                 uint64_t count) {
    SumBase(static_cast<Application*>(user), offset, bytes, count);
  };
  tail.user = app;
  uint64_t at = app->checked.target_length;
  const ReadThroughHoles::Result read = tail.Run(base, &at);
  if (read == ReadThroughHoles::kReadFailed) {
    return AbandonWithError(app, "cannot read", app->base_name);
  }
  if (read == ReadThroughHoles::kEndedEarly) {
    return AbandonShortBase(app, at, false, NO_ERROR);
  }
  return 0;
}

// Tells the caller how far the run is, with the result's bytes before
// `position` done; the caller paces what it shows.
void PrintProgressIfDue(Application* app, uint64_t position) {
  if (app->report_progress) {
    app->progress(app->user, static_cast<unsigned>(ProgressPercentage(
                                 position, app->checked.target_length,
                                 app->progress_pass, app->progress_passes)));
  }
}

// --journal, in the writing pass, where the applier says that every result
// byte before `target_position` is written. Once enough has been done since
// the last checkpoint, the base is flushed first, so that the journal never
// promises bytes that a power cut could still take back.
int CheckpointIfDue(Application* app, uint64_t patch_position,
                    uint64_t target_position) {
  JournalRecord& journal = app->journal;
  // A resumed run passes over its old checkpoint first.
  if (target_position <= journal.target_position ||
      (target_position - journal.target_position < kCheckpointResultStep &&
       (patch_position <= journal.patch_position ||
        patch_position - journal.patch_position < kCheckpointPatchStep))) {
    return 0;
  }
  if (!FlushFileBuffers(app->output_handle)) {
    return AbandonWithError(app, "cannot write", app->output_name);
  }
  journal.patch_position = patch_position;
  journal.target_position = target_position;
  std::string failure;
  const bool written = app->journal_file.Write(journal, &failure);
  // Writing the journal ended its own interrupt line; the base's stands.
  if (app->base_changed) app->owner.NoteMessage(app->interrupt_line.c_str());
  if (!written) return Abandon(app, failure);
  return 0;
}

// What the applier's callbacks work with during one pass.
struct Pass {
  Application* app;
  PatchPass* patch;
  HoleAwareReader* base;
  OutputCursor* out;
  // The exit status of a failure that a callback has reported.
  int status = 0;
  // The base's last read: where it delivered nothing, and whether it
  // failed.
  uint64_t base_end = 0;
  bool read_failed = false;
  DWORD read_error = NO_ERROR;
  bool final_checked = false;
};

Pass* Of(void* user) { return static_cast<Pass*>(user); }

// A callback that has reported a failure stops the applier.
int Stop(Pass* pass, int status) {
  pass->status = status;
  return 1;
}

// The base's bytes through its hole map. After a short or failed read the
// applier asks again at the next window; only where it needs a byte that
// did not come does the run fail (PT_E_BASE_SHORT), and then with this
// read's reason.
int ReadBase(void* user, uint64_t offset, void* buffer, size_t count,
             size_t* got) {
  Pass* const pass = Of(user);
  PrintProgressIfDue(pass->app, offset);
  DWORD delivered = 0;
  uint8_t* const bytes = static_cast<uint8_t*>(buffer);
  pass->read_failed = !pass->base->Read(
      offset, bytes, static_cast<uint32_t>(count), &delivered);
  pass->read_error = pass->read_failed ? GetLastError() : NO_ERROR;
  SumBase(pass->app, offset, bytes, delivered);
  pass->base_end = offset + delivered;
  *got = delivered;
  return 0;
}

// The next hole of the base at or after `offset`, inside the target.
int FindHole(void* user, uint64_t offset, uint64_t* start, uint64_t* count) {
  Pass* const pass = Of(user);
  Application* const app = pass->app;
  PrintProgressIfDue(app, offset);
  *count = 0;
  const uint64_t target_length = app->checked.target_length;
  HoleMap& holes = pass->base->holes();
  uint64_t at = offset;
  HoleMap::Extent extent = holes.At(at);
  if (!extent.hole) {
    // Data up to extent.end, which may be a hole's start.
    if (extent.end >= target_length) return 0;
    at = extent.end;
    extent = holes.At(at);
    if (!extent.hole) return 0;
  }
  const uint64_t end = extent.end < target_length ? extent.end : target_length;
  if (end <= at) return 0;
  *start = at;
  *count = end - at;
  // Taken as zeros from here: the applier reads none of it.
  if (at == offset) SumBase(app, at, nullptr, end - at);
  return 0;
}

int WriteResult(void* user, uint64_t offset, const void* bytes, size_t count) {
  Pass* const pass = Of(user);
  if (!pass->out->Write(offset, static_cast<const uint8_t*>(bytes),
                        static_cast<uint32_t>(count))) {
    NoteFailure(pass->app, PT_E_SYSTEM, pass->app->output_name, GetLastError());
    return Stop(pass, Abandon(pass->app, pass->out->failure()));
  }
  return 0;
}

// Every byte is read and the patch fed whole: the base's tail, holes whose
// zeros were taken without a read, and the patch's bytes. Returns 0, or
// the exit status after a message.
int FinalChecks(Pass* pass) {
  if (pass->final_checked) return 0;
  pass->final_checked = true;
  Application* const app = pass->app;
  if (app->sum_base) {
    const int status = SumBaseTail(app, pass->base);
    if (status != 0) return status;
  }
  // A hole's zeros were taken without a read: the base must still hold
  // them, or it was cut short during the run, as a read would have found.
  uint64_t base_size = 0;
  if (!pass->base->holes().HolesStillStand(&base_size)) {
    return AbandonShortBase(app, base_size, false, NO_ERROR);
  }
  return CheckPatchUnchanged(app, pass->patch);
}

// The final cut, once the result is proved.
int SetResultLength(void* user, uint64_t length) {
  Pass* const pass = Of(user);
  Application* const app = pass->app;
  const int status = FinalChecks(pass);
  if (status != 0) return Stop(pass, status);
  if (!SetOutputLength(app, length)) {
    return Stop(pass, AbandonWithError(app, "cannot set the length of",
                                       app->output_name));
  }
  return 0;
}

// In place: on the disk before the result line says so.
int SyncResult(void* user) {
  Pass* const pass = Of(user);
  Application* const app = pass->app;
  if (!FlushFileBuffers(app->output_handle)) {
    return Stop(pass, AbandonWithError(app, "cannot write", app->output_name));
  }
  return 0;
}

int KeepCheckpoint(void* user, uint64_t patch_offset, uint64_t target_offset) {
  Pass* const pass = Of(user);
  // The last one comes once the patch is fed whole, before the result is
  // judged: a run whose CRC-32 then fails must not leave a journal that
  // claims the whole result, which every later run would take up.
  if (patch_offset >= pass->app->checked.length) return 0;
  const int status = CheckpointIfDue(
      pass->app, pass->app->checked.classic_start + patch_offset,
      target_offset);
  return status == 0 ? 0 : Stop(pass, status);
}

// The header fed again must give the target length that was checked.
int CheckIdentity(void* user, const pt_patch_info* info) {
  return info->target_length == Of(user)->app->checked.target_length ? 0 : 1;
}

// A code from the applier that no callback has explained.
int AbandonForStatus(Pass* pass, int status) {
  if (status == PT_E_BASE_SHORT) {
    return AbandonShortBase(pass->app, pass->base_end, pass->read_failed,
                            pass->read_error);
  }
  return AbandonChangedPatch(pass->app);
}

// The records after a resumed run's checkpoint are applied; those before
// it are in the base already, and only summed.
uint64_t ResumeOffset(const Application& app) {
  if (!app.journal_pass) return 0;
  const uint64_t start = app.checked.classic_start;
  const uint64_t at = app.journal.patch_position;
  return at > start ? at - start : 0;
}

int RunApplier(Application* app, HANDLE output, PatchPass* patch) {
  const bool new_file = !app->in_place && output != nullptr &&
                        app->output.kind() == FileKind::kRegular;
  OutputCursor out(output, app->output_name, new_file);
  out.CallBeforeFirstWrite(NoteBaseChange, app);
  app->report_progress = HasRecords(*app) && app->progress != nullptr;
  HoleAwareReader base(app->base.handle, app->base_length,
                       app->options.query_allocated_ranges);
  Pass pass{app, patch, &base, &out};

  pt_target_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.struct_size = sizeof ops;
  ops.read = ReadBase;
  ops.identity = CheckIdentity;
  // Holes are passed over where the output reads as zeros there already.
  if (output == nullptr || app->in_place || new_file) ops.zeros = FindHole;
  unsigned flags = PT_CHECK_ONLY;
  if (output != nullptr) {
    flags = app->in_place ? PT_IN_PLACE : 0;
    ops.write = WriteResult;
    ops.set_length = SetResultLength;
    // A new OUTPUT is flushed when it is put in place.
    if (app->in_place) ops.sync = SyncResult;
    if (app->journal_pass) ops.checkpoint = KeepCheckpoint;
  }
  pt_apply_options options;
  std::memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  options.flags = flags;
  options.resume_offset = ResumeOffset(*app);
  pt_applier* applier = nullptr;
  int status = pt_applier_init(app->memory->applier, ApplierMemoryLength(),
                               &ops, &pass, &options, &applier);
  if (status != PT_OK) {
    NoteFailure(app, status, nullptr);
    return Say(app, pt_strerror(status));
  }

  PatchReader& reader = patch->reader;
  status = FeedPatch(&reader, applier);
  if (status == PT_OK && reader.failed()) {
    return AbandonWithError(app, "cannot read", app->patch_name,
                            reader.error());
  }
  uint32_t crc = 0;
  if (status == PT_OK) status = pt_finish(applier, &crc);
  if (status != PT_OK) {
    return pass.status != 0 ? pass.status : AbandonForStatus(&pass, status);
  }
  PrintProgressIfDue(app, app->checked.target_length);
  status = FinalChecks(&pass);
  if (status != 0) return status;
  app->crc = crc;
  app->result_final = output != nullptr;
  return 0;
}

// Space for the record runs that the applier hands out as writes, where
// they fall in the base's holes before CopiedEnd; the first run behind it
// ends the walk, as space behind it is reserved as a whole.
struct Reservation {
  Application* app;
  HoleMap* holes;
  OutputFile* output;
  uint64_t copied_end;
  bool failed;
};

int ReserveRun(void* user, uint64_t offset, const void*, size_t count) {
  Reservation* const r = static_cast<Reservation*>(user);
  if (offset >= r->copied_end) return 1;
  const uint64_t end =
      count < r->copied_end - offset ? offset + count : r->copied_end;
  // Only the run's bytes in holes: where the file system reserves no space
  // ahead, zeros are written there, which data must never get.
  for (uint64_t at = offset; at < end;) {
    const HoleMap::Extent extent = r->holes->At(at);
    const uint64_t stop = extent.end < end ? extent.end : end;
    const bool reserved =
        !extent.hole ||
        (r->output != nullptr
             ? r->output->ReserveRange(at, stop - at)
             : ReserveZeros(r->app->output_handle, at, stop - at));
    if (!reserved) {
      r->failed = true;
      return 1;
    }
    at = stop;
  }
  return 0;
}

int KeepLength(void*, uint64_t) { return 0; }

// An applier over the records alone, adjacent ones joined, as in place:
// each run goes to `run`, the base is not read and no CRC-32 is worked out.
// Null when it cannot be set up.
pt_applier* RecordRunWalk(ApplyMemory* memory,
                          int (*run)(void*, uint64_t, const void*, size_t),
                          void* user) {
  pt_target_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.struct_size = sizeof ops;
  ops.write = run;
  ops.set_length = KeepLength;
  pt_apply_options options;
  std::memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  options.flags = PT_IN_PLACE | PT_NO_CRC;
  pt_applier* applier = nullptr;
  return pt_applier_init(memory->applier, ApplierMemoryLength(), &ops, user,
                         &options, &applier) == PT_OK
             ? applier
             : nullptr;
}

// The record runs that the applier hands out, compared with the base's
// bytes up to `end`; the first run at or behind it ends the walk.
struct Comparison {
  HoleAwareReader* base;
  uint64_t end;
  RecordsInBase found;
  uint64_t differs_at;
  DWORD error;
};

int CompareRun(void* user, uint64_t offset, const void* bytes, size_t count) {
  Comparison* const c = static_cast<Comparison*>(user);
  if (offset >= c->end) return 1;
  const uint64_t stop = count < c->end - offset ? offset + count : c->end;
  const uint8_t* const expected = static_cast<const uint8_t*>(bytes);
  uint8_t held[4096];
  for (uint64_t at = offset; at < stop;) {
    const uint32_t piece = stop - at < sizeof held
                               ? static_cast<uint32_t>(stop - at)
                               : static_cast<uint32_t>(sizeof held);
    DWORD got = 0;
    if (!c->base->Read(at, held, piece, &got)) {
      c->found = RecordsInBase::kReadFailed;
      c->error = GetLastError();
      return 1;
    }
    // A base that ends before lacks the rest.
    uint32_t same = 0;
    while (same < got && held[same] == expected[at - offset + same]) ++same;
    if (same < piece) {
      c->found = RecordsInBase::kMissing;
      c->differs_at = at + same;
      return 1;
    }
    at += piece;
  }
  return 0;
}

}  // namespace

int ProduceResult(Application* app, HANDLE output) {
  app->crc = 0;
  app->base_crc = 0;
  app->base_summed = 0;
  PatchPass pass(*app);
  if (!pass.Start(*app)) {
    return AbandonWithError(app, "cannot seek in", app->patch_name);
  }
  if (!MoveFilePosition(app->base.handle, 0, FILE_BEGIN)) {
    return AbandonWithError(app, "cannot seek in", app->base_name);
  }
  return RunApplier(app, output, &pass);
}

bool SetOutputLength(Application* app, uint64_t length) {
  if (!app->in_place) return app->output.SetLength(length);
  if (!IsRegularFile(app->output_handle)) return true;
  NoteBaseChange(app);
  return MoveFilePosition(app->output_handle, static_cast<int64_t>(length),
                          FILE_BEGIN) &&
         SetEndOfFile(app->output_handle);
}

uint64_t CopiedEnd(const Application& app) {
  return app.base_length < app.checked.target_length
             ? app.base_length
             : app.checked.target_length;
}

bool HasHoleBefore(HoleMap* holes, uint64_t end) {
  for (uint64_t at = 0; at < end;) {
    const HoleMap::Extent extent = holes->At(at);
    if (extent.hole) return true;
    at = extent.end;
  }
  return false;
}

bool ReserveRecordsInHoles(Application* app, HoleMap* holes,
                           OutputFile* output) {
  PatchPass pass(*app);
  if (!pass.Start(*app)) return true;
  Reservation reservation = {app, holes, output, CopiedEnd(*app), false};
  pt_applier* const applier =
      RecordRunWalk(app->memory, ReserveRun, &reservation);
  if (applier == nullptr) return true;
  if (FeedPatch(&pass.reader, applier) == PT_OK && !pass.reader.failed()) {
    pt_finish(applier, nullptr);
  }
  return !reservation.failed;
}

RecordsInBase CheckRecordsInBase(Application* app, uint64_t end,
                                 uint64_t* differs_at) {
  PatchPass pass(*app);
  if (!pass.Start(*app)) return RecordsInBase::kPatchReadFailed;
  if (!MoveFilePosition(app->base.handle, 0, FILE_BEGIN)) {
    return RecordsInBase::kReadFailed;
  }
  HoleAwareReader base(app->base.handle, app->base_length,
                       app->options.query_allocated_ranges);
  Comparison comparison = {&base, end, RecordsInBase::kThere, 0, NO_ERROR};
  pt_applier* const applier =
      RecordRunWalk(app->memory, CompareRun, &comparison);
  if (applier == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return RecordsInBase::kReadFailed;
  }
  // The walk ends early at `end`; the patch was checked whole before.
  if (FeedPatch(&pass.reader, applier) == PT_OK && !pass.reader.failed() &&
      comparison.found == RecordsInBase::kThere) {
    pt_finish(applier, nullptr);
  }
  if (comparison.found == RecordsInBase::kThere && pass.reader.failed()) {
    SetLastError(pass.reader.error());
    return RecordsInBase::kPatchReadFailed;
  }
  if (comparison.found == RecordsInBase::kReadFailed) {
    SetLastError(comparison.error);
  }
  *differs_at = comparison.differs_at;
  return comparison.found;
}
