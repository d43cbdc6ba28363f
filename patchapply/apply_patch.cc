// Applying a patch: in place, or into a new output with the base left as it
// is. One pass front to back: the base's bytes are copied up to each record,
// the record's bytes are written, and every byte of the result goes through
// a running CRC-32, printed at the end for the user to compare with the
// target's. In place, the unchanged bytes are read for the CRC but not
// written back.
//
// Before anything is created or opened for writing, the patch is checked in
// a pass of its own, and the base's length against what the patch takes from
// it, so that a damaged or mismatched patch changes nothing.
#include "patchapply/apply_patch.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "patchapply/progress.h"
#include "patchlib/crc32.h"
#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"

namespace {

const char kProgram[] = "patchapply";

// Every copied chunk passes through this one buffer.
uint8_t copy_buffer[BlockSize];

// Records' bytes gather here until a copy or a progress line needs the output
// to be up to date: a dense patch would otherwise cost a write per record.
uint8_t record_buffer[BlockSize];

// Patch bytes read ahead in big chunks: a record is only 10 to 265 bytes.
uint8_t patch_buffer[BlockSize];

// Reads the patch front to back through patch_buffer.
class PatchReader {
 public:
  explicit PatchReader(HANDLE handle) : handle_(handle) {}

  // Copies up to `count` bytes to `out` (or passes over them when `out` is
  // null) and stores how many came in *delivered: fewer than asked only at
  // the end of the patch. False when a read fails.
  bool Read(uint8_t* out, uint32_t count, uint32_t* delivered);

  // Bytes delivered so far: the patch position of the next byte.
  uint64_t position() const { return position_; }

 private:
  HANDLE handle_;
  uint32_t begin_ = 0;  // buffered bytes not yet delivered: [begin_, end_)
  uint32_t end_ = 0;
  uint64_t position_ = 0;
  bool at_end_ = false;
};

bool PatchReader::Read(uint8_t* out, uint32_t count, uint32_t* delivered) {
  *delivered = 0;
  while (*delivered < count) {
    if (begin_ == end_) {
      if (at_end_) break;
      DWORD n = 0;
      if (!ReadFile(handle_, patch_buffer, BlockSize, &n, nullptr))
        return false;
      begin_ = 0;
      end_ = n;
      if (n == 0) {
        at_end_ = true;
        break;
      }
    }
    const uint32_t available = end_ - begin_;
    const uint32_t wanted = count - *delivered;
    const uint32_t take = wanted < available ? wanted : available;
    if (out != nullptr)
      std::memcpy(out + *delivered, patch_buffer + begin_, take);
    begin_ += take;
    *delivered += take;
    position_ += take;
  }
  return true;
}

struct Run {
  const char* base_name;
  const char* patch_name;
  const char* output_name;  // the base's name in place
  bool in_place;
  ApplyOptions options;

  FileHandle base;    // read: the source of every copied byte
  FileHandle patch;   // read
  FileHandle output;  // the new file, or a second, writable handle on the base
  bool output_removable = false;  // a regular file this run created or emptied
  bool base_changed = false;      // in place: a write has been attempted

  uint64_t patch_length = 0;
  uint64_t target_length = 0;
  uint64_t output_position = 0;  // bytes written to the output so far
  // Bytes of records in record_buffer, not yet written; they belong just
  // before the output position.
  uint32_t pending = 0;
  // Where the output handle stands. In place it stays behind while unchanged
  // bytes are passed over, and catches up when it is next used.
  uint64_t output_handle_position = 0;
  // Where the base handle stands. A record moves the output position past
  // the bytes it replaces; the base handle follows before its next read.
  uint64_t base_handle_position = 0;
  uint32_t crc = 0;
  ProgressPacer pacer;
};

// "patchapply: <what> '<name>': <system reason>", for a failure before
// anything was written.
int Fail(const char* what, const char* name) {
  const DWORD error = GetLastError();
  std::fprintf(stderr, "%s: %s '%s': %s\n", kProgram, what, name,
               DescribeSystemError(error).c_str());
  return 1;
}

int Refuse(const char* format, ...) {
  std::fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return 1;
}

// Ends a run that may have written: says what failed and what it leaves
// behind. A new output is removed, but only a regular file (a device named as
// the output stays); a base patched in place cannot be restored, but records
// carry the target's bytes and the copied bytes are the base's own, so
// applying the same patch again finishes the job.
int Abandon(Run* run, const char* reason) {
  const char* const name = run->output_name;
  if (run->in_place && run->base_changed) {
    std::fprintf(stderr,
                 "%s: %s; '%s' is partly patched, running the same patch "
                 "again completes it\n",
                 kProgram, reason, name);
  } else {
    std::fprintf(stderr, "%s: %s\n", kProgram, reason);
  }
  if (!run->in_place && run->output_removable) {
    if (run->output.handle != nullptr) CloseHandle(run->output.handle);
    run->output.handle = nullptr;
    DeleteFileA(name);
  }
  return 1;
}

// Abandon with "<what> '<name>': <system reason>".
int AbandonWithError(Run* run, const char* what, const char* name) {
  const DWORD error = GetLastError();
  char reason[1024];
  std::snprintf(reason, sizeof reason, "%s '%s': %s", what, name,
                DescribeSystemError(error).c_str());
  return Abandon(run, reason);
}

int AbandonChangedPatch(Run* run) {
  char reason[1024];
  std::snprintf(reason, sizeof reason,
                "patch '%s' changed while it was being applied",
                run->patch_name);
  return Abandon(run, reason);
}

// --- Checking the patch -----------------------------------------------------

int RejectDamagedPatch(const Run& run, uint64_t at, const char* format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  return Refuse("damaged patch '%s' at byte %" PRIu64 ": %s", run.patch_name,
                at, detail);
}

// One pass over the patch: a whole header, whole records in increasing order
// without overlap, each inside the target. Also finds how long the base must
// be: up to the end of the last stretch that no record covers. Returns 0, or
// the exit status after a message.
int CheckPatch(Run* run, uint64_t* base_needed) {
  PatchReader reader(run->patch.handle);
  uint8_t field[kOffsetSize];
  uint32_t got = 0;
  if (!reader.Read(field, kHeaderSize, &got)) {
    return Fail("cannot read", run->patch_name);
  }
  if (got < kHeaderSize) {
    return RejectDamagedPatch(*run, 0,
                              "the file ends at byte %" PRIu32
                              ", inside the %" PRIu32 "-byte header",
                              got, kHeaderSize);
  }
  const uint64_t target_length = LoadU64(field);

  uint64_t covered_to = 0;  // end of the previous record
  *base_needed = 0;
  for (;;) {
    const uint64_t record_at = reader.position();
    uint8_t code = 0;
    uint32_t code_got = 0;
    uint32_t data_got = 0;
    if (!reader.Read(field, kOffsetSize, &got)) {
      return Fail("cannot read", run->patch_name);
    }
    if (got == 0) break;  // records end where the file ends
    if (got == kOffsetSize && !reader.Read(&code, kLengthCodeSize, &code_got)) {
      return Fail("cannot read", run->patch_name);
    }
    const uint32_t n = DecodeLengthCode(code);
    if (code_got == kLengthCodeSize && !reader.Read(nullptr, n, &data_got)) {
      return Fail("cannot read", run->patch_name);
    }
    if (data_got < n) {
      return RejectDamagedPatch(*run, record_at,
                                "the record is cut short by the end of the "
                                "file at byte %" PRIu64,
                                reader.position());
    }
    const uint64_t offset = LoadU64(field);
    // offset + n can overflow; T - offset cannot once offset <= T.
    if (offset > target_length || n > target_length - offset) {
      return RejectDamagedPatch(*run, record_at,
                                "the record at offset %" PRIu64 " (%" PRIu32
                                " bytes) reaches beyond "
                                "the target length %" PRIu64,
                                offset, n, target_length);
    }
    if (offset < covered_to) {
      return RejectDamagedPatch(
          *run, record_at,
          "the record at offset %" PRIu64
          " overlaps or comes before the "
          "record before it, which ends at offset %" PRIu64,
          offset, covered_to);
    }
    if (offset > covered_to) *base_needed = offset;
    covered_to = offset + n;
  }
  if (target_length > covered_to) *base_needed = target_length;
  run->patch_length = reader.position();
  // Back to the start for the second pass.
  if (!MoveFilePosition(run->patch.handle, 0, FILE_BEGIN)) {
    return Fail("cannot seek in", run->patch_name);
  }
  return 0;
}

// --- Applying it ------------------------------------------------------------

bool MoveOutputHandle(Run* run, uint64_t position) {
  if (run->output_handle_position == position) return true;
  if (!MoveFilePosition(run->output.handle, static_cast<int64_t>(position),
                        FILE_BEGIN)) {
    return false;
  }
  run->output_handle_position = position;
  return true;
}

// Writes the records gathered in record_buffer at their place, and moves the
// output handle to the output position, where it would stand had every byte
// been written as it came. Returns 0, or the exit status after a message.
int CatchUpOutput(Run* run) {
  if (run->pending != 0) {
    if (!MoveOutputHandle(run, run->output_position - run->pending)) {
      return AbandonWithError(run, "cannot seek in", run->output_name);
    }
    const uint32_t count = run->pending;
    run->pending = 0;
    if (!WriteAll(run->output.handle, record_buffer, count)) {
      return AbandonWithError(run, "cannot write", run->output_name);
    }
    run->output_handle_position += count;
  }
  if (!MoveOutputHandle(run, run->output_position)) {
    return AbandonWithError(run, "cannot seek in", run->output_name);
  }
  return 0;
}

// A progress line when one is due, with the output's position as the file
// system reports it. Returns 0, or the exit status after a message.
int CheckProgress(Run* run) {
  if (run->options.quiet || !run->pacer.LineDue()) return 0;
  const int status = CatchUpOutput(run);
  if (status != 0) return status;
  uint64_t position = 0;
  if (!MoveFilePosition(run->output.handle, 0, FILE_CURRENT, &position)) {
    return AbandonWithError(run, "cannot query the position in",
                            run->output_name);
  }
  PrintProgressLine(ProgressPercentage(position, run->target_length));
  return 0;
}

// Copies the base's bytes from the output position up to `end`, in chunks of
// at most BlockSize, with a progress check before each chunk and one when
// `end` is reached. Returns 0, or the exit status after a message.
int CopyBase(Run* run, uint64_t end, bool report) {
  for (;;) {
    if (report) {
      const int status = CheckProgress(run);
      if (status != 0) return status;
    }
    if (run->output_position == end) return 0;
    // The records before this stretch go out first, in file order.
    if (run->pending != 0) {
      const int status = CatchUpOutput(run);
      if (status != 0) return status;
    }
    if (run->base_handle_position != run->output_position) {
      // Steps the base over the bytes that records replaced.
      if (!MoveFilePosition(run->base.handle,
                            static_cast<int64_t>(run->output_position),
                            FILE_BEGIN)) {
        return AbandonWithError(run, "cannot seek in", run->base_name);
      }
      run->base_handle_position = run->output_position;
    }
    const uint64_t left = end - run->output_position;
    const DWORD chunk = left < BlockSize ? static_cast<DWORD>(left) : BlockSize;
    DWORD n = 0;
    if (!ReadFile(run->base.handle, copy_buffer, chunk, &n, nullptr)) {
      return AbandonWithError(run, "cannot read", run->base_name);
    }
    if (n == 0) {
      // The length was checked before: the base has shrunk since.
      char reason[1024];
      std::snprintf(reason, sizeof reason,
                    "base '%s' ended at byte %" PRIu64
                    ", before the patch "
                    "expected; it changed while being read",
                    run->base_name, run->output_position);
      return Abandon(run, reason);
    }
    run->base_handle_position += n;
    run->crc = UpdateCrc32(copy_buffer, n, run->crc);
    // In place, unchanged bytes are read for the CRC but not written back:
    // they are already where they belong. A failure message still says the
    // base may be partly patched, as it did when they were rewritten.
    run->base_changed = true;
    if (!run->in_place) {
      const int status = CatchUpOutput(run);
      if (status != 0) return status;
      if (!WriteAll(run->output.handle, copy_buffer, n)) {
        return AbandonWithError(run, "cannot write", run->output_name);
      }
      run->output_handle_position += n;
    }
    run->output_position += n;
  }
}

// The record loop: for each record, the base up to its offset, then its
// bytes. After the last record the offset read finds nothing, keeps its all
// ones and, limited to the target length, copies the tail; the length-code
// read then finds nothing and ends the loop.
int ApplyRecords(Run* run, PatchReader* reader) {
  run->pacer.Start();
  run->crc = 0;
  for (;;) {
    uint8_t field[kOffsetSize];
    uint32_t got = 0;
    if (!reader->Read(field, kOffsetSize, &got)) {
      return AbandonWithError(run, "cannot read", run->patch_name);
    }
    if (got != 0 && got != kOffsetSize) return AbandonChangedPatch(run);
    const bool have_record = got == kOffsetSize;
    uint64_t offset = MergeLowBytes(kNoOffset, field, got);
    if (offset > run->target_length) offset = run->target_length;
    if (run->output_position <= offset) {
      const int status = CopyBase(run, offset, true);
      if (status != 0) return status;
    }

    uint8_t code = 0;
    if (!reader->Read(&code, kLengthCodeSize, &got)) {
      return AbandonWithError(run, "cannot read", run->patch_name);
    }
    if (got == 0) {
      if (have_record) return AbandonChangedPatch(run);
      // Everything is written before the result line says so.
      const int status = CatchUpOutput(run);
      if (status != 0) return status;
      PrintResultLine(run->crc);
      return 0;
    }
    const uint32_t n = DecodeLengthCode(code);
    if (BlockSize - run->pending < n) {
      const int status = CatchUpOutput(run);
      if (status != 0) return status;
    }
    uint8_t* const data = record_buffer + run->pending;
    if (!reader->Read(data, n, &got)) {
      return AbandonWithError(run, "cannot read", run->patch_name);
    }
    if (got != n) return AbandonChangedPatch(run);
    run->crc = UpdateCrc32(data, n, run->crc);
    run->base_changed = true;
    run->pending += n;
    run->output_position += n;
  }
}

// Everything after the patch has been checked and the output opened.
int Apply(Run* run) {
  PatchReader reader(run->patch.handle);
  uint8_t header[kHeaderSize];
  uint32_t got = 0;
  if (!reader.Read(header, kHeaderSize, &got)) {
    return AbandonWithError(run, "cannot read", run->patch_name);
  }
  if (got != kHeaderSize) return AbandonChangedPatch(run);
  run->target_length = LoadU64(header);

  run->output_position = 0;
  int status = 0;
  if (run->patch_length >= MinUsefulPatchSize) {
    status = ApplyRecords(run, &reader);
  } else if (!run->in_place) {
    // A header alone means the first target-length bytes of the base; in
    // place they are there already. No lines are printed for it.
    status = CopyBase(run, run->target_length, false);
  }
  if (status != 0) return status;

  // The final cut: a longer output is cut to the target length, a shorter
  // one extended to it.
  run->base_changed = true;
  if (!MoveFilePosition(run->output.handle,
                        static_cast<int64_t>(run->target_length), FILE_BEGIN) ||
      !SetEndOfFile(run->output.handle)) {
    return AbandonWithError(run, "cannot set the length of", run->output_name);
  }
  CloseHandle(run->base.handle);
  CloseHandle(run->patch.handle);
  run->base.handle = nullptr;
  run->patch.handle = nullptr;
  // Some file systems report a failed write only at the close.
  const HANDLE output = run->output.handle;
  run->output.handle = nullptr;
  if (!CloseHandle(output)) {
    return AbandonWithError(run, "cannot write", run->output_name);
  }
  return 0;
}

// From the opens to the end of the run. Handles still open afterwards are
// left in *run for ApplyPatch to close.
int OpenAndApply(Run* run) {
  if (!run->base.OpenExisting(run->base_name)) {
    return Fail("cannot open", run->base_name);
  }
  if (!run->patch.OpenExisting(run->patch_name)) {
    return Fail("cannot open", run->patch_name);
  }
  // Writing would destroy bytes that are still to be read: creating the
  // output empties it at once, and patching the patch overwrites its records.
  if (run->in_place && IsSameFile(run->base.handle, run->patch.handle)) {
    return Refuse("'%s' and '%s' are the same file; not patching it",
                  run->base_name, run->patch_name);
  }
  if (!run->in_place && (NameIsOpenFile(run->output_name, run->base.handle) ||
                         NameIsOpenFile(run->output_name, run->patch.handle))) {
    return Refuse("'%s' is the base or the patch; not overwriting it",
                  run->output_name);
  }

  HintSequentialRead(run->base.handle);
  HintSequentialRead(run->patch.handle);
  uint64_t base_needed = 0;
  const int status = CheckPatch(run, &base_needed);
  if (status != 0) return status;
  uint64_t base_length = 0;
  if (!QueryFileLength(run->base.handle, &base_length)) {
    return Fail("cannot determine the length of", run->base_name);
  }
  if (base_length < base_needed) {
    return Refuse("base '%s' is shorter than the patch expects: %" PRIu64
                  " bytes, the patch takes bytes up to %" PRIu64,
                  run->base_name, base_length, base_needed);
  }

  if (run->in_place) {
    // A second, writable handle on the base, with a position of its own.
    FileAccessSettings.ReadAccess = GENERIC_READ | GENERIC_WRITE;
    if (!run->output.OpenExisting(run->base_name)) {
      const DWORD error = GetLastError();
      return Refuse("cannot open '%s' for writing: %s", run->base_name,
                    DescribeSystemError(error).c_str());
    }
  } else {
    if (!run->output.CreateAlways(run->output_name)) {
      return Fail("cannot create", run->output_name);
    }
    run->output_removable = IsRegularFile(run->output.handle);
  }
  return Apply(run);
}

}  // namespace

int ApplyPatch(const char* base_name, const char* patch_name,
               const char* output_name, const ApplyOptions& options) {
  BuildCrc32Table();
  Run run;
  run.options = options;
  run.base_name = base_name;
  run.patch_name = patch_name;
  run.in_place = output_name == nullptr;
  run.output_name = run.in_place ? base_name : output_name;
  const int status = OpenAndApply(&run);
  for (const HANDLE handle :
       {run.base.handle, run.patch.handle, run.output.handle}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  return status;
}
