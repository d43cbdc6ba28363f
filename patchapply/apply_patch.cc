// Applying a patch: in place, or into a new output with the base left as it
// is. One pass front to back: the base is read a chunk at a time, the records
// that fall in the chunk are applied to it in memory, and every byte of the
// result goes through a running CRC-32, printed at the end for the user to
// compare with the target's. Into a new output whole chunks are written; in
// place only the spans that records changed, so that a patch of many small
// records costs a few system calls per chunk, not per record.
//
// Before anything is created or opened for writing, the patch is checked in
// a pass of its own, and the base's length against what the patch takes from
// it, so that a damaged or mismatched patch changes nothing. A patch of up to
// KeptPatchLimit bytes is read once, into memory, for both passes; a longer
// one is read again, and the application fails if its bytes changed since
// they were checked.
#include "patchapply/apply_patch.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cli/interrupt.h"
#include "cli/report.h"
#include "files/checked_patch.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/file_holes.h"
#include "files/output_file.h"
#include "files/patch_format.h"
#include "files/patch_reader.h"
#include "files/patch_stream.h"
#include "files/patch_validation.h"
#include "files/record_stream.h"
#include "patchapply/journal.h"
#include "patchapply/output_cursor.h"
#include "patchapply/patch_check.h"
#include "patchapply/progress.h"

namespace {

// The base is read, the records applied and the result written a chunk of
// this size at a time.
constexpr uint32_t kChunkSize = 16 * BlockSize;
uint8_t chunk_buffer[kChunkSize];

// Patch bytes read ahead in big chunks, where the patch is not kept in
// memory: a record is only 10 to 265 bytes.
uint8_t patch_buffer[16 * BlockSize];

// One application of a patch.
struct Application {
  const char* base_name;
  const char* patch_name;
  const char* output_name;  // the base's name in place
  bool in_place;
  uint64_t base_length = 0;  // as measured before the first pass

  FileHandle base;   // read: the source of every copied byte
  FileHandle patch;  // read
  // In place: a second, writable handle on the base, with a position of
  // its own. Into OUTPUT: the output file's handle.
  FileHandle in_place_output;
  OutputFile output;
  HANDLE output_handle = nullptr;

  PatchFacts checked;
  // The patch's bytes, when they are kept from the checking pass.
  bool patch_kept = false;
  std::unique_ptr<uint8_t[]> kept_patch;
  uint32_t kept_count = 0;
  bool base_changed = false;   // in place: a write to the base was attempted
  std::string interrupt_line;  // in place, once the base has changed

  uint32_t crc = 0;
  // A checked patch: the base's CRC-32 is taken while it is read.
  bool sum_base = false;
  uint32_t base_crc = 0;
  bool report_progress = true;
  // One rising progress over the whole run: in place with --expect-crc the
  // read-only pass is the first half of it, the writing pass the second.
  int progress_pass = 0;
  int progress_passes = 1;
  ProgressPacer pacer;
  ApplyOptions options;

  // --journal: what it records, and whether the writing pass is under way
  // (checkpoints are taken only there). Result bytes before skip_below are
  // the target's already (a resumed run): summed, not written again.
  JournalRecord journal;
  bool journal_pass = false;
  uint64_t skip_below = 0;
};

// A checkpoint every this many bytes of the result or of the patch, each
// costing a flush of the base and of the journal.
constexpr uint64_t kCheckpointResultStep = 16 << 20;
constexpr uint64_t kCheckpointPatchStep = 4 << 20;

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

// Ends a run that may have written: says what failed and what it leaves
// behind. A new output is discarded; a base patched in place cannot be
// restored, and `rerun_completes` tells whether applying the same patch
// again finishes the job (records carry the target's bytes and the copied
// bytes are the base's own, unless the base or the patch changed).
int Abandon(Application* app, std::string text, bool rerun_completes = true) {
  if (app->in_place && app->base_changed) {
    text += Format("; '%s' is partly patched", app->output_name);
    if (rerun_completes) text += RerunAdvice(*app);
  }
  if (!app->in_place && app->output.Discard()) {
    text += Format("; '%s' is incomplete", app->output_name);
  }
  return Report(text);
}

// Abandon with "<what> '<name>': <system reason>".
int AbandonWithError(Application* app, const char* what, const char* name,
                     DWORD error) {
  return Abandon(app, SystemFailure(what, name, error));
}

int AbandonWithError(Application* app, const char* what, const char* name) {
  return AbandonWithError(app, what, name, GetLastError());
}

// Memory that the run needs cannot be had (std::bad_alloc): a failure as
// any other, with what it leaves behind; where even the message's memory
// cannot be had, a message that needs none.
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

// --- Applying it ------------------------------------------------------------

// Before the first write to the base in place: from here on a failure or
// an interrupt leaves it partly patched, and says so.
void NoteBaseChange(void* context) {
  Application* const app = static_cast<Application*>(context);
  if (!app->in_place || app->base_changed) return;
  app->base_changed = true;
  app->interrupt_line =
      Format("%s: interrupted; '%s' is partly patched%s\n", ProgramName(),
             app->output_name, RerunAdvice(*app).c_str());
  SetInterruptMessage(app->interrupt_line.c_str());
}

// Prints a progress line when one is due. Every write is checked, so the
// output position is where the output stands.
void PrintProgressIfDue(Application* app, const OutputCursor& out) {
  if (app->report_progress && app->pacer.LineDue()) {
    PrintProgressLine(
        app->options.out,
        app->options.check_only ? kCheckingLabel : kPatchingLabel,
        (app->progress_pass * 100 +
         ProgressPercentage(out.position(), app->checked.target_length)) /
            app->progress_passes);
  }
}

// A record of the application pass, applied as far as `from`: its next
// byte belongs at `at` in the result.
struct PendingRecord {
  bool have = false;
  uint64_t at = 0;
  uint32_t from = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;  // valid until the stream's next record
};

// Reads the next record into *record (have is false after the last one).
// Each must be what the checking pass found: whole, in order, inside the
// target. Returns 0, or the exit status after a message.
int NextRecord(Application* app, RecordStream* records, PendingRecord* record) {
  ptcore::WalkRecord next;
  switch (records->Next(&next)) {
    case RecordStream::kRecord:
      break;
    case RecordStream::kEnd:
      record->have = false;
      return 0;
    case RecordStream::kReadFailed:
      return AbandonWithError(app, "cannot read", app->patch_name,
                              records->reader().error());
    case RecordStream::kFault:
      return AbandonChangedPatch(app);
  }
  record->have = true;
  record->at = next.offset;
  record->from = 0;
  record->length = next.length;
  record->data = next.data;
  return 0;
}

// A stretch that the base must supply starts at `position`, behind the
// bytes that its read delivered.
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

// The base's CRC-32 goes on over `count` of its bytes at `start` (zeros
// when `bytes` is null): those inside the length measured at the start.
void SumBase(Application* app, uint64_t start, const uint8_t* bytes,
             uint64_t count) {
  if (!app->sum_base || start >= app->base_length) return;
  if (count > app->base_length - start) count = app->base_length - start;
  app->base_crc =
      bytes == nullptr
          ? UpdateCrc32Zeros(count, app->base_crc)
          : UpdateCrc32(bytes, static_cast<size_t>(count), app->base_crc);
}

// The base's bytes behind the target length, which no result needs, into
// its CRC-32. Returns 0, or the exit status after a message.
int SumBaseTail(Application* app, HoleAwareReader* base) {
  uint64_t at = app->checked.target_length;
  while (at < app->base_length) {
    const HoleMap::Extent extent = base->holes().At(at);
    uint64_t end =
        extent.end < app->base_length ? extent.end : app->base_length;
    if (extent.hole) {
      SumBase(app, at, nullptr, end - at);
      at = end;
      continue;
    }
    if (end - at > kChunkSize) end = at + kChunkSize;
    DWORD n = 0;
    if (!base->Read(at, chunk_buffer, static_cast<uint32_t>(end - at), &n)) {
      return AbandonWithError(app, "cannot read", app->base_name);
    }
    if (n == 0) {
      return AbandonShortBase(app, at, false, NO_ERROR);
    }
    SumBase(app, at, chunk_buffer, n);
    at += n;
  }
  return 0;
}

// Where a chunk that starts at `start` should end, at most `size` bytes on:
// a hole of the base that no record reaches is passed over as zeros (0 is
// returned after SkipZeros), a hole where a record lands gives a chunk up to
// the block after the record, and data ends where a hole begins, so that
// the next chunk passes over it.
uint32_t ChunkAtHoles(HoleMap* holes, const PendingRecord& record,
                      uint64_t target_length, uint64_t start, uint32_t size,
                      OutputCursor* out) {
  const HoleMap::Extent extent = holes->At(start);
  if (!extent.hole) {
    if (extent.end - start < size && holes->At(extent.end).hole) {
      size = static_cast<uint32_t>(extent.end - start);
    }
    return size;
  }
  uint64_t end = extent.end < target_length ? extent.end : target_length;
  if (record.have && record.at < end) end = record.at;
  if (end > start && out->CanSkipZeros()) {
    out->SkipZeros(end - start);
    return 0;
  }
  if (end == start) {
    const uint64_t record_end = record.at + (record.length - record.from);
    const uint64_t block_end = (record_end + kFileSystemBlock - 1) /
                               kFileSystemBlock * kFileSystemBlock;
    const uint64_t hole_end = extent.end < block_end ? extent.end : block_end;
    if (hole_end - start < size) size = static_cast<uint32_t>(hole_end - start);
  }
  return size;
}

// --journal, in the writing pass, at a chunk boundary: every result byte
// before `target_position` is written. Once enough has been done since the
// last checkpoint, the base is flushed first, so that the journal never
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
  const bool written = WriteJournal(app->options.journal, journal, &failure);
  // Writing the journal ended its own interrupt line; the base's stands.
  if (app->base_changed) SetInterruptMessage(app->interrupt_line.c_str());
  if (!written) return Abandon(app, failure);
  return 0;
}

// The result chunk by chunk up to the target length: the base's bytes, with
// the records that fall in the chunk laid over them. A progress check comes
// before each chunk and one at the end. Returns 0, or the exit status after a
// message.
int ApplyChunks(Application* app, RecordStream* records, HoleAwareReader* base,
                OutputCursor* out) {
  // Paced across passes: a second pass goes on from the first one's line.
  if (app->progress_pass == 0) app->pacer.Start();
  const uint64_t target_length = app->checked.target_length;
  PendingRecord record;
  int status = NextRecord(app, records, &record);
  if (status != 0) return status;
  while (out->position() < target_length) {
    PrintProgressIfDue(app, *out);
    const uint64_t start = out->position();
    const uint64_t left = target_length - start;
    const uint32_t size = ChunkAtHoles(
        &base->holes(), record, target_length, start,
        left < kChunkSize ? static_cast<uint32_t>(left) : kChunkSize, out);
    if (size == 0) {
      SumBase(app, start, nullptr, out->position() - start);
      continue;
    }
    // After a short read the next chunk is still read from its own start.
    DWORD n = 0;
    const bool read_failed = !base->Read(start, chunk_buffer, size, &n);
    const DWORD read_error = read_failed ? GetLastError() : NO_ERROR;
    SumBase(app, start, chunk_buffer, n);
    const uint64_t end = start + size;
    // Before a resumed run's checkpoint the base holds the result already.
    const bool skip = end <= app->skip_below;
    uint32_t done = 0;  // the chunk's bytes before this are final
    while (record.have && record.at < end) {
      const uint32_t at = static_cast<uint32_t>(record.at - start);
      // The bytes up to the record are the base's.
      if (at > done && at > n) {
        return AbandonShortBase(app, start + (done > n ? done : n), read_failed,
                                read_error);
      }
      uint32_t count = record.length - record.from;
      if (count > size - at) count = size - at;
      if (!skip) {
        std::memcpy(chunk_buffer + at, record.data + record.from, count);
        if (!out->MarkChanged(chunk_buffer, at, at + count)) {
          return Abandon(app, out->failure());
        }
      }
      done = at + count;
      record.from += count;
      record.at += count;
      if (record.from < record.length) break;  // goes on in the next chunk
      status = NextRecord(app, records, &record);
      if (status != 0) return status;
    }
    if (size > done && size > n) {
      return AbandonShortBase(app, start + (done > n ? done : n), read_failed,
                              read_error);
    }
    if (!out->PutChunk(chunk_buffer, size)) return Abandon(app, out->failure());
    if (app->journal_pass) {
      status =
          CheckpointIfDue(app, records->reader().position(), out->position());
      if (status != 0) return status;
    }
  }
  PrintProgressIfDue(app, *out);
  // Every record lies inside the target, so none is left over.
  if (record.have) return AbandonChangedPatch(app);
  return 0;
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

// A pass over the patch after the check: through its kept bytes, or through
// the file again, limited to the bytes that were checked and summed.
struct PatchPass {
  explicit PatchPass(const Application& app)
      : file(app.patch.handle, patch_buffer, sizeof patch_buffer),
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

// One pass over the patch and the base that produces the result into
// `output`, or only its CRC-32 when `output` is null (a dry run). The CRC
// goes to app->crc.
int ProduceResult(Application* app, HANDLE output) {
  app->crc = 0;
  app->base_crc = 0;
  PatchPass pass(*app);
  PatchReader& reader = pass.reader;
  if (!pass.Start(*app)) {
    return AbandonWithError(app, "cannot seek in", app->patch_name);
  }
  if (!MoveFilePosition(app->base.handle, 0, FILE_BEGIN)) {
    return AbandonWithError(app, "cannot seek in", app->base_name);
  }
  uint64_t target_length = 0;
  if (reader.ReadHeader(&target_length) != kHeaderSize ||
      target_length != app->checked.target_length) {
    if (reader.failed()) {
      return AbandonWithError(app, "cannot read", app->patch_name,
                              reader.error());
    }
    return AbandonChangedPatch(app);
  }

  const bool has_records = app->checked.length >= MinUsefulPatchSize;
  // A header alone means the first target-length bytes of the base; in
  // place they are there already. No lines are printed for it.
  if (has_records || !app->in_place || output == nullptr) {
    OutputCursor out(
        output, app->output_name, app->in_place || output == nullptr,
        !app->in_place && app->output.kind() == FileKind::kRegular);
    out.CallBeforeFirstWrite(NoteBaseChange, app);
    app->report_progress = has_records && !app->options.quiet;
    HoleAwareReader base(app->base.handle, app->base_length);
    RecordStream records(&reader, target_length);
    int status = ApplyChunks(app, &records, &base, &out);
    if (status == 0 && app->sum_base) status = SumBaseTail(app, &base);
    if (status != 0) return status;
    // A hole's zeros were taken without a read: the base must still hold
    // them, or it was cut short during the run, as a read would have found.
    uint64_t base_size = 0;
    if (!base.holes().HolesStillStand(&base_size)) {
      return AbandonShortBase(app, base_size, false, NO_ERROR);
    }
    app->crc = out.crc();
  }
  // Kept bytes were read to the end of the file, where the patch handle
  // stays: a record appended since would be behind them.
  const bool changed = app->patch_kept ? pass.file.MoreBehindLimit()
                                       : !PatchUnchanged(*app, &reader);
  // A read that failed there says nothing about the patch: its own message.
  const PatchReader& last = app->patch_kept ? pass.file : reader;
  if (changed && last.failed()) {
    return AbandonWithError(app, "cannot read", app->patch_name, last.error());
  }
  if (changed) return AbandonChangedPatch(app);
  return 0;
}

// --expect-crc: the result must have the given CRC-32.
int CheckExpectedCrc(Application* app) {
  if (!app->options.has_expected_crc || app->crc == app->options.expected_crc) {
    return 0;
  }
  return Abandon(app,
                 Format("the result's crc32 is %08X, not the expected %08X; "
                        "the base (or the patch) is not the one the target "
                        "was made from",
                        static_cast<unsigned>(app->crc),
                        static_cast<unsigned>(app->options.expected_crc)),
                 false);
}

// After a pass that took the base's CRC-32 (a checked patch): what the
// base is to the patch decides, then the result's CRC-32. *up_to_date when
// the base already is the target, which is said on stderr; in place the run
// then ends there, with nothing written.
int JudgeResult(Application* app, bool* up_to_date) {
  *up_to_date = false;
  if (app->sum_base) {
    const EnvelopeHeader& envelope = app->checked.envelope;
    const BaseIdentity identity =
        IdentifyBase(envelope, app->base_length, app->base_crc);
    if (identity == BaseIdentity::kTarget) {
      *up_to_date = true;
      Report(
          Format("'%s' already is the target of patch '%s' (%" PRIu64
                 " bytes, crc32 %08X)%s",
                 app->base_name, app->patch_name, envelope.target_length,
                 static_cast<unsigned>(envelope.target_crc),
                 app->in_place ? "; nothing to do, nothing was written" : ""));
      if (app->in_place) return 0;
    }
    if (identity == BaseIdentity::kNeither && !app->options.resume) {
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

// --check: the result's CRC-32 without writing anything.
int DryRun(Application* app) {
  int status = ProduceResult(app, nullptr);
  bool up_to_date = false;
  if (status == 0) status = JudgeResult(app, &up_to_date);
  if (status != 0 || (up_to_date && app->in_place)) return status;
  if (!PrintCheckedLine(app->options.out, app->crc)) {
    return Report("cannot write the result line to standard output");
  }
  return 0;
}

// The end of the bytes that the result takes from the base's positions.
uint64_t CopiedEnd(const Application& app) {
  return app.base_length < app.checked.target_length
             ? app.base_length
             : app.checked.target_length;
}

// Whether the base has a hole before `end`.
bool HasHoleBefore(HoleMap* holes, uint64_t end) {
  for (uint64_t at = 0; at < end;) {
    const HoleMap::Extent extent = holes->At(at);
    if (extent.hole) return true;
    at = extent.end;
  }
  return false;
}

// A write into a hole takes new space: before the first write, space is
// reserved for each record that lands in one of the base's `holes`, so that
// a full disk shows while the base (or the old OUTPUT) is as it was. Into
// `output`, or into the base in place when it is null. A patch that cannot
// be read here is left to the application, which says so.
bool ReserveRecordsInHoles(Application* app, HoleMap* holes,
                           OutputFile* output) {
  const uint64_t copied_end = CopiedEnd(*app);
  PatchPass pass(*app);
  if (!pass.Start(*app)) return true;
  PatchReader& reader = pass.reader;
  uint64_t length = 0;
  reader.ReadHeader(&length);
  RecordStream records(&reader, length);
  for (;;) {
    ptcore::WalkRecord fields;
    // Behind the base's end, space is reserved as a whole.
    if (records.Next(&fields) != RecordStream::kRecord ||
        fields.offset >= copied_end) {
      return true;
    }
    const uint64_t end = fields.length < copied_end - fields.offset
                             ? fields.offset + fields.length
                             : copied_end;
    // Only the record's bytes in holes: where the file system reserves no
    // space ahead, zeros are written there, which data must never get.
    for (uint64_t at = fields.offset; at < end;) {
      const HoleMap::Extent extent = holes->At(at);
      const uint64_t stop = extent.end < end ? extent.end : end;
      const bool reserved =
          !extent.hole ||
          (output != nullptr ? output->ReserveRange(at, stop - at)
                             : ReserveZeros(app->output_handle, at, stop - at));
      if (!reserved) return false;
      at = stop;
    }
  }
}

// Everything after the patch has been checked and the output opened.
int Apply(Application* app) {
  const bool has_records = app->checked.length >= MinUsefulPatchSize;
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
      HoleMap holes(app->base.handle, app->base_length);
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
    app->skip_below = app->journal.target_position;
    status = ProduceResult(app, app->output_handle);
    app->journal_pass = false;
    app->skip_below = 0;
    bool up_to_date = false;
    if (status == 0) status = JudgeResult(app, &up_to_date);
    if (status != 0) return status;
  }

  // The final cut: a longer file is cut to the target length, a shorter one
  // extended to it. A device keeps its length.
  const uint64_t target_length = app->checked.target_length;
  if (app->in_place) {
    if (IsRegularFile(app->output_handle)) {
      NoteBaseChange(app);
      if (!MoveFilePosition(app->output_handle,
                            static_cast<int64_t>(target_length), FILE_BEGIN) ||
          !SetEndOfFile(app->output_handle)) {
        return AbandonWithError(app, "cannot set the length of",
                                app->output_name);
      }
    }
    // On the disk before the result line says so.
    if (!FlushFileBuffers(app->output_handle)) {
      return AbandonWithError(app, "cannot write", app->output_name);
    }
    app->in_place_output.handle = nullptr;
    // Some file systems report a failed write only at the close.
    if (!CloseHandle(app->output_handle)) {
      return AbandonWithError(app, "cannot write", app->output_name);
    }
  } else {
    if (!app->output.SetLength(target_length)) {
      return AbandonWithError(app, "cannot set the length of",
                              app->output_name);
    }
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

// A pipe or socket cannot be positioned, and opening one would wait for a
// writer.
bool RefusePipe(const char* name) {
  if (KindOfName(name) != FileKind::kPipe) return false;
  ReportF("'%s' is a pipe or socket; a file that can be positioned is needed",
          name);
  return true;
}

// Progress lines would be written into the result.
bool RefuseStandardStream(const char* name) {
  if (KindOfName(name) == FileKind::kCharacterDevice) return false;
  static const struct {
    DWORD which;
    const char* stream;
  } kStreams[] = {{STD_OUTPUT_HANDLE, "output"}, {STD_ERROR_HANDLE, "error"}};
  for (const auto& s : kStreams) {
    const HANDLE handle = GetStdHandle(s.which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        NameIsOpenFile(name, handle)) {
      ReportF(
          "'%s' is the program's standard %s; not writing the result "
          "there",
          name, s.stream);
      return true;
    }
  }
  return false;
}

// A disk keeps its length: the target must fit in it.
bool RefuseSmallDisk(const char* name, HANDLE handle, uint64_t target_length) {
  if (KindOfFile(handle) != FileKind::kDisk) return false;
  uint64_t disk_length = 0;
  if (!QueryDiskLength(handle, &disk_length)) {
    ReportSystemFailure("cannot determine the size of device", name);
    return true;
  }
  if (target_length <= disk_length) return false;
  ReportF("the target (%" PRIu64 " bytes) does not fit '%s' (%" PRIu64
          " bytes)",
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
  HoleMap holes(app->base.handle, app->base_length);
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
  ApplyOptions& options = app->options;
  if (options.has_expected_crc && options.expected_crc != envelope.target_crc) {
    ReportF(
        "--expect-crc %08X disagrees with patch '%s', whose target has "
        "crc32 %08X",
        static_cast<unsigned>(options.expected_crc), app->patch_name,
        static_cast<unsigned>(envelope.target_crc));
    return false;
  }
  options.has_expected_crc = true;
  options.expected_crc = envelope.target_crc;
  if (!options.resume && !LengthFitsBaseOrTarget(envelope, app->base_length)) {
    ReportF("'%s' is not the base of patch '%s': it is %" PRIu64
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

// --journal, once the patch is checked and the base measured: a journal of
// this base and patch is taken up, with a line on stderr, and lets a checked
// patch go on over a partly patched base (the target's CRC-32 at the end
// still proves the result); any other journal refuses the run.
bool OpenJournal(Application* app) {
  JournalRecord& journal = app->journal;
  journal.base_length = app->base_length;
  journal.target_length = app->checked.target_length;
  journal.patch_length = app->checked.length;
  // Bytes kept in memory were checked without a sum; those read from the
  // file were summed on the way.
  journal.patch_crc =
      app->patch_kept
          ? UpdateCrc32(app->kept_patch.get() + app->checked.classic_start,
                        static_cast<size_t>(app->checked.length), 0)
          : app->checked.checksum;
  JournalRecord found;
  std::string failure;
  switch (ReadJournal(app->options.journal, journal, app->base_length, &found,
                      &failure)) {
    case JournalFound::kNone:
      return true;
    case JournalFound::kRefused:
      Report(failure);
      return false;
    case JournalFound::kFound:
      break;
  }
  journal = found;
  app->options.resume = true;
  std::fprintf(app->options.err,
               "%s: resuming from the journal '%s' at byte %" PRIu64
               " of the patch (byte %" PRIu64 " of the result)\n",
               ProgramName(), app->options.journal, found.patch_position,
               found.target_position);
  std::fflush(app->options.err);
  return true;
}

// From the opens to the end of the run. Handles still open afterwards are
// left in *app for ApplyPatch to close.
int OpenAndApply(Application* app) {
  const bool patch_stream = IsPatchStream(app->patch_name);
  if (RefusePipe(app->base_name) ||
      (!app->in_place && RefusePipe(app->output_name))) {
    return 1;
  }
  if (!app->base.OpenExisting(app->base_name)) {
    return ReportSystemFailure("cannot open", app->base_name);
  }
  if (patch_stream) {
    // Read once into a file of its own, then checked and applied as any.
    std::string failure;
    if (!SpoolPatchStream(app->patch_name, app->output_name, patch_buffer,
                          sizeof patch_buffer, &app->patch, &failure)) {
      return Report(failure);
    }
  } else if (!app->patch.OpenExisting(app->patch_name)) {
    return ReportSystemFailure("cannot open", app->patch_name);
  }
  // Writing would destroy bytes that are still to be read: the output
  // replaces its name's file, and patching the patch overwrites its records.
  if (app->in_place && IsSameFile(app->base.handle, app->patch.handle)) {
    return ReportF("'%s' and '%s' are the same file; not patching it",
                   app->base_name, app->patch_name);
  }
  if (!app->in_place && (NameIsOpenFile(app->output_name, app->base.handle) ||
                         NameIsOpenFile(app->output_name, app->patch.handle))) {
    return ReportF("'%s' is the base or the patch; not overwriting it",
                   app->output_name);
  }
  if (RefuseStandardStream(app->output_name)) return 1;

  app->patch_kept =
      KeepPatchBytes(app->patch.handle, &app->kept_patch, &app->kept_count);
  std::string failure;
  if (!CheckPatch(app->patch.handle,
                  app->patch_kept ? app->kept_patch.get() : nullptr,
                  app->kept_count, patch_buffer, sizeof patch_buffer,
                  app->patch_name, &app->checked, &failure)) {
    const std::string hint = SwappedHint(*app);
    if (!hint.empty()) {
      const size_t question = failure.rfind(kSwappedQuestion);
      if (question != std::string::npos) failure.resize(question);
    }
    return Report(failure + hint);
  }
  uint64_t& base_length = app->base_length;
  if (!QueryFileLength(app->base.handle, &base_length)) {
    return ReportSystemFailure("cannot determine the length of",
                               app->base_name);
  }
  // Only a run that writes in place keeps one (the program refuses others).
  if (!app->in_place || app->options.check_only) app->options.journal = nullptr;
  if (app->options.journal != nullptr && !OpenJournal(app)) return 1;
  if (app->checked.checked_form && !AcceptEnvelope(app)) return 1;
  if (base_length < app->checked.base_needed) {
    return ReportF("base '%s' is shorter than the patch expects: %" PRIu64
                   " bytes, the patch takes bytes up to %" PRIu64,
                   app->base_name, base_length, app->checked.base_needed);
  }

  if (app->in_place && RefuseSmallDisk(app->base_name, app->base.handle,
                                       app->checked.target_length)) {
    return 1;
  }
  if (app->options.check_only) {
    if (!app->in_place && KindOfName(app->output_name) == FileKind::kDisk) {
      // Looked at, not opened for writing.
      const HANDLE query =
          CreateFileA(app->output_name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      const bool refused =
          query != INVALID_HANDLE_VALUE &&
          RefuseSmallDisk(app->output_name, query, app->checked.target_length);
      if (query != INVALID_HANDLE_VALUE) CloseHandle(query);
      if (refused) return 1;
    }
    return DryRun(app);
  }
  if (app->in_place) {
    // A second, writable handle on the base, with a position of its own.
    FileAccessSettings.ReadAccess = GENERIC_READ | GENERIC_WRITE;
    if (!app->in_place_output.OpenExisting(app->base_name)) {
      return ReportF("cannot open '%s' for writing: %s", app->base_name,
                     DescribeSystemError(GetLastError()).c_str());
    }
    // The name may stand for another file by now: the records go only into
    // the file that was read and checked.
    if (!IsSameFile(app->in_place_output.handle, app->base.handle)) {
      return ReportF(
          "'%s' was replaced by another file while it was being read; not "
          "patching it",
          app->base_name);
    }
    app->output_handle = app->in_place_output.handle;
  } else {
    std::string failure;
    if (!app->output.Open(app->output_name, &failure)) {
      return Report(failure);
    }
    app->output_handle = app->output.handle();
    if (RefuseSmallDisk(app->output_name, app->output_handle,
                        app->checked.target_length)) {
      app->output.Discard();
      return 1;
    }
    if (!ReserveOutput(app)) {
      return AbandonWithError(app, "cannot write", app->output_name);
    }
  }
  return Apply(app);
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
  SetProgressOnTerminal(options.progress_on_terminal);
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
