// pt_make_file: the inputs read block by block, the patch made from them
// by the library's maker, and written out (with a checked patch's
// envelope). Every failure is one message for the caller, worded as the
// patchmake program says it, and a code with the file it is about.
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "filecalls/file_calls.h"
#include "filecalls/input_blocks.h"
#include "files/checked_patch.h"
#include "files/crc32.h"
#include "files/failure_text.h"
#include "files/file_access.h"
#include "files/file_holes.h"
#include "files/output_file.h"
#include "files/patch_format.h"
#include "files/patch_stream.h"
#include "files/patch_validation.h"
#include "files/progress_percentage.h"
#include "include/patchtools.h"

namespace {

// A run's working memory, had at its start, before any file is opened: a
// run under a tight memory limit fails there, not deep in the run.
struct MakeMemory {
  // The patch gathered before a write; also where a whole file is summed
  // and a pipe spooled. Each buffer starts a cache line: the CRC-32 and the
  // scan load whole lines.
  alignas(64) uint8_t patch_block[4 * BlockSize];
  // The maker's: its two blocks and its output buffer.
  alignas(64) uint8_t maker[2 * BlockSize + 20 * 1024];
  InputChunks chunks;
};

// One call's operands, callbacks, memory and failure.
struct Making {
  const char* target_name;
  const char* base_name;
  const char* patch_name;
  const FileCallHooks* hooks;
  MakeMemory* memory = nullptr;
  bool checked = false;
  bool force = false;
  bool want_crc = false;
  // TARGET was last changed well before BASE: the operands may be swapped.
  bool target_older = false;
  void* user = nullptr;
  void (*message)(void* user, const char* text) = nullptr;
  void (*progress)(void* user, unsigned percent) = nullptr;
  // The first failure noted: its code, and the file it is about.
  FailureRecord failure;
};

// The failure's code and file, unless one is noted already.
void Note(Making* m, int code, const char* name, DWORD error = 0) {
  m->failure.Note(code, name,
                  name == m->target_name  ? PT_FILE_TARGET
                  : name == m->base_name  ? PT_FILE_BASE
                  : name == m->patch_name ? PT_FILE_PATCH
                                          : PT_FILE_NONE,
                  error);
}

int Say(const Making* m, const std::string& text) {
  if (m->message != nullptr) m->message(m->user, EscapeControls(text).c_str());
  return 1;
}

int Fail(Making* m, int code, const char* name, const std::string& text,
         DWORD error = 0) {
  Note(m, code, name, error);
  return Say(m, text);
}

int FailWithError(Making* m, const char* what, const char* name) {
  const DWORD error = GetLastError();
  return Fail(m, PT_E_SYSTEM, name, SystemFailure(what, name, error), error);
}

// Ends a run after the patch was opened: the failure noted, the message,
// then the incomplete patch discarded.
int Abandon(Making* m, PatchOutput* patch, int code, const char* name,
            std::string text, DWORD error = 0) {
  Note(m, code, name, error);
  const char* const patch_name = m->patch_name;
  if (!patch->streamed()) {
    if (patch->Discard()) text += Format("; '%s' is incomplete", patch_name);
    return Say(m, text);
  }
  // What went down a stream cannot be taken back, and may end between
  // records: a well-formed, shorter patch that patchapply would apply. It
  // is ended where no patch ends, so that it is refused. Written after the
  // message: a reader that is gone then cannot hide the reason.
  const int status = Say(m, text + Format("; '%s' is incomplete", patch_name));
  patch->CutStream();
  patch->Discard();
  return status;
}

int AbandonWithError(Making* m, PatchOutput* patch, const char* what,
                     const char* name) {
  const DWORD error = GetLastError();
  return Abandon(m, patch, PT_E_SYSTEM, name, SystemFailure(what, name, error),
                 error);
}

// An input that was not as measured while it was read.
int AbandonChanged(Making* m, PatchOutput* patch, const char* name,
                   std::string text) {
  return Abandon(m, patch, PT_E_CHANGED, name, std::move(text));
}

// Where the maker's patch bytes go: gathered in a block and written a
// large block at a time (a dense patch has a record every 265 bytes), and
// summed on the way for a checked patch's trailer.
class PatchSink {
 public:
  // `count`, when not null, walks the classic part's bytes as they go out,
  // counting its records.
  PatchSink(MakeMemory* memory, HANDLE handle, ClassicPartCheck* count)
      : block_(memory->patch_block), handle_(handle), count_(count) {}

  // The maker's write callback.
  static int Take(void* user, const void* bytes, size_t n) {
    PatchSink* const sink = static_cast<PatchSink*>(user);
    if (kGathered - sink->used_ < n && !sink->Flush()) return 1;
    std::memcpy(sink->block_ + sink->used_, bytes, n);
    sink->used_ += static_cast<uint32_t>(n);
    return 0;
  }

  // Writes out what is gathered; false when the write failed, with
  // GetLastError() saying why.
  bool Flush() {
    const uint32_t count = used_;
    used_ = 0;
    length_ += count;
    crc_ = UpdateCrc32(block_, count, crc_);
    if (count_ != nullptr) count_->Accept(block_, count);
    if (count == 0 || WriteAll(handle_, block_, count)) return true;
    error_ = GetLastError();
    return false;
  }

  // Why the last write failed, for a message after the maker has returned.
  DWORD error() const { return error_; }

  // What went out through Flush: the classic part of a checked patch.
  uint64_t length() const { return length_; }
  uint32_t crc() const { return crc_; }

 private:
  static constexpr uint32_t kGathered = sizeof MakeMemory::patch_block;
  uint8_t* block_;
  HANDLE handle_;
  ClassicPartCheck* count_;
  uint32_t used_ = 0;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
  DWORD error_ = NO_ERROR;
};

std::string BaseCutShort(const char* base_name) {
  return Format("'%s' changed while being read: it was cut short", base_name);
}

std::string WrongLength(const char* name, uint64_t length) {
  return Format(
      "'%s' changed while being read, or does not end at its reported "
      "length of %" PRIu64 " bytes",
      name, length);
}

// The maker's failure in patchmake's words: a write of the patch that
// failed, or zeros of the base's holes behind where its reads ended.
int AbandonMaking(Making* m, PatchOutput* patch, const PatchSink& sink,
                  int status) {
  if (status == PT_E_WRITE) {
    SetLastError(sink.error());
    return AbandonWithError(m, patch, "cannot write", m->patch_name);
  }
  if (status == PT_E_INPUT_LENGTH) {
    return AbandonChanged(m, patch, m->base_name, BaseCutShort(m->base_name));
  }
  return Abandon(m, patch, status, nullptr, pt_strerror(status));
}

// The end of a checked patch: the rest of the base summed, the trailer
// written and, into a file, the header put in its placeholder's place. Into
// a stream the header went first: both inputs must have read the same in
// both passes. Returns 0, or 1 after a message.
int FinishChecked(Making* m, PatchOutput* patch, InputBlocks* blocks,
                  const PatchSink& writer, uint64_t target_length,
                  uint32_t target_crc, EnvelopeHeader* envelope) {
  uint64_t base_length = 0;
  uint32_t base_crc = 0;
  const InputBlocks::Result finished =
      blocks->FinishBase(&base_length, &base_crc);
  if (finished == InputBlocks::kBaseFailed) {
    return AbandonWithError(m, patch, "cannot read", m->base_name);
  }
  if (finished == InputBlocks::kBaseWrongLength) {
    return AbandonChanged(m, patch, m->base_name,
                          WrongLength(m->base_name, base_length));
  }
  if (patch->streamed()) {
    const char* const changed = envelope->target_length != target_length ||
                                        envelope->target_crc != target_crc
                                    ? m->target_name
                                    : (envelope->base_length != base_length ||
                                               envelope->base_crc != base_crc
                                           ? m->base_name
                                           : nullptr);
    if (changed != nullptr) {
      return AbandonChanged(m, patch, changed,
                            Format("'%s' changed between the two reads that a "
                                   "checked patch into a stream takes",
                                   changed));
    }
  }
  envelope->base_length = base_length;
  envelope->base_crc = base_crc;
  envelope->target_length = target_length;
  envelope->target_crc = target_crc;
  EnvelopeTrailer trailer;
  trailer.classic_length = writer.length();
  trailer.classic_crc = writer.crc();
  uint8_t trailer_bytes[kEnvelopeTrailerSize];
  StoreEnvelopeTrailer(trailer, trailer_bytes);
  if (!WriteAll(patch->handle(), trailer_bytes, sizeof trailer_bytes)) {
    return AbandonWithError(m, patch, "cannot write", m->patch_name);
  }
  if (patch->streamed()) return 0;
  uint8_t header_bytes[kEnvelopeHeaderSize];
  StoreEnvelopeHeader(*envelope, header_bytes);
  if (!MoveFilePosition(patch->handle(), 0, FILE_BEGIN) ||
      !WriteAll(patch->handle(), header_bytes, sizeof header_bytes)) {
    return AbandonWithError(m, patch, "cannot write", m->patch_name);
  }
  return 0;
}

// The length and CRC-32 of a whole file, from position 0, holes summed as
// zeros without a read; the file is back at 0 afterwards. False when a read
// or seek fails (GetLastError() says why).
bool SumWholeFile(HANDLE file, AllocatedRangesQuery query, MakeMemory* memory,
                  uint64_t* length, uint32_t* crc, bool* goes_on) {
  *goes_on = false;
  uint64_t measured = 0;
  if (!QueryFileLength(file, &measured)) return false;
  HoleAwareReader reader(file, measured, query);
  // A file that goes on (/dev/zero, one that grew) has no identity to give.
  ReadThroughHoles whole;
  whole.length_known = true;
  whole.length = measured;
  whole.buffer = memory->patch_block;
  whole.buffer_size = sizeof memory->patch_block;
  whole.take = [](void* user, uint64_t, const uint8_t* bytes, uint64_t count) {
    uint32_t* const sum = static_cast<uint32_t*>(user);
    *sum = bytes == nullptr
               ? UpdateCrc32Zeros(count, *sum)
               : UpdateCrc32(bytes, static_cast<size_t>(count), *sum);
  };
  *crc = 0;
  whole.user = crc;
  uint64_t at = 0;
  const ReadThroughHoles::Result read = whole.Run(&reader, &at);
  if (read == ReadThroughHoles::kReadFailed) return false;
  if (read == ReadThroughHoles::kGoesOn) {
    *length = measured;
    *goes_on = true;
    return false;
  }
  *length = at;
  return MoveFilePosition(file, 0, FILE_BEGIN);
}

// A name that PATCH would replace (or, for a disk, overwrite): refused when
// it holds something that is not a patch, since a patch in its place
// destroys it (operands in the wrong order). Nothing, an empty file and a
// patch are replaced.
bool RefuseToReplace(Making* m, FileKind kind) {
  const char* const patch_name = m->patch_name;
  if (IsStandardStreamOperand(patch_name) ||
      (kind != FileKind::kRegular && kind != FileKind::kDisk)) {
    return false;
  }
  FileHandle existing;
  if (!existing.OpenExisting(patch_name)) return false;
  const PatchLikeness likeness = ClassifyFile(existing.handle);
  CloseHandle(existing.handle);
  existing.handle = nullptr;
  if (likeness != PatchLikeness::kNotAPatch) return false;
  Fail(m, PT_E_UNSUITABLE, patch_name,
       Format("'%s' exists and is not a patch; not replacing it (the "
              "operands are TARGET BASE PATCH; --force replaces it)",
              patch_name));
  return true;
}

// The first pass of a checked patch written to a stream, whose envelope
// header must go out before the records: both files read whole. False after
// the failure is noted, with the message's text in *failure.
bool SumInputs(Making* m, HANDLE target, HANDLE base, EnvelopeHeader* envelope,
               std::string* failure) {
  const struct {
    HANDLE file;
    const char* name;
    uint64_t* length;
    uint32_t* crc;
  } inputs[] = {
      {target, m->target_name, &envelope->target_length, &envelope->target_crc},
      {base, m->base_name, &envelope->base_length, &envelope->base_crc}};
  for (const auto& input : inputs) {
    bool goes_on = false;
    if (SumWholeFile(input.file, m->hooks->query_allocated_ranges, m->memory,
                     input.length, input.crc, &goes_on)) {
      continue;
    }
    if (goes_on) {
      Note(m, PT_E_CHANGED, input.name);
      *failure = WrongLength(input.name, *input.length);
    } else {
      const DWORD error = GetLastError();
      Note(m, PT_E_SYSTEM, input.name, error);
      *failure = SystemFailure("cannot read", input.name, error);
    }
    return false;
  }
  return true;
}

// Whether TARGET, the new version, was last changed before BASE: the order
// of other tools (old first) given to this one. Only files have times worth
// comparing; a stream or a spooled pipe is new by nature. Files written
// within the same two seconds are not told apart: some file systems keep
// no finer times, and the times of copies may lie a little. The kinds are
// those the inputs were opened as, before any was spooled.
bool TargetLooksOlder(const Making& m, HANDLE target, FileKind target_kind,
                      HANDLE base, FileKind base_kind) {
  constexpr uint64_t kTolerance = 2 * 10000000ull;  // in 100 ns
  uint64_t target_time = 0;
  uint64_t base_time = 0;
  return !IsStandardStreamOperand(m.target_name) &&
         !IsStandardStreamOperand(m.base_name) &&
         target_kind == FileKind::kRegular && base_kind == FileKind::kRegular &&
         QueryLastWriteTime(target, &target_time) &&
         QueryLastWriteTime(base, &base_time) && target_time != 0 &&
         target_time + kTolerance < base_time;
}

// TARGET (and, for a checked patch written to a stream, BASE) read twice:
// one that is a pipe (standard input, or for BASE a named pipe) is read
// once into an unnamed temporary file, which *file then holds. *kind is
// what was opened, the pipe for one that was spooled.
bool OpenTwiceReadable(Making* m, const char* name, const char* what,
                       FileHandle* file, FileKind* kind) {
  if (OpenInput(name, file) == nullptr) {
    FailWithError(m, "cannot open", name);
    return false;
  }
  *kind = KindOfFile(file->handle);
  if (*kind != FileKind::kPipe) return true;
  FileHandle spooled;
  std::string failure;
  const bool ok =
      SpoolOpenStream(m->hooks->owner.program, file->handle, name, what,
                      m->patch_name, m->memory->patch_block,
                      sizeof m->memory->patch_block, &spooled, &failure);
  const DWORD error = GetLastError();
  ReleaseInput(file);
  if (!ok) {
    // A full disk under the spool, or a read of the stream that failed.
    Fail(m, PT_E_SYSTEM, name, failure, error);
    return false;
  }
  file->handle = spooled.handle;
  spooled.handle = nullptr;
  return true;
}

// Everything from the opens to the last write. Handles it opens stay in
// *target and *base for MakeFile to close. *crc is the target's CRC-32,
// when it was worked out.
int Make(Making* m, FileHandle* target, FileHandle* base, uint32_t* crc) {
  const char* const target_name = m->target_name;
  const char* const base_name = m->base_name;
  const char* const patch_name = m->patch_name;
  // The target's length goes into the header before it is read: a named
  // pipe has none, and opening one would wait for a writer. Standard input
  // is read into a temporary file first.
  if (KindOfName(target_name) == FileKind::kPipe) {
    return Fail(m, PT_E_UNSUITABLE, target_name,
                Format("'%s' is a pipe or socket; a file that can be "
                       "positioned is needed",
                       target_name));
  }
  FileKind target_kind = FileKind::kMissing;
  if (!OpenTwiceReadable(m, target_name, "the target", target, &target_kind)) {
    return 1;
  }
  // What PATCH's name stands for, looked at once for every question below.
  const NamedFile patch_found(patch_name);
  const bool stream_out = IsStandardStreamOperand(patch_name) ||
                          patch_found.kind() == FileKind::kPipe;
  FileKind base_kind = FileKind::kMissing;
  if (m->checked && stream_out) {
    if (!OpenTwiceReadable(m, base_name, "the base", base, &base_kind)) {
      return 1;
    }
  } else if (OpenInput(base_name, base) == nullptr) {
    return FailWithError(m, "cannot open", base_name);
  } else {
    base_kind = KindOfFile(base->handle);
  }
  m->target_older = TargetLooksOlder(*m, target->handle, target_kind,
                                     base->handle, base_kind);
  // The new patch replaces a file of its name: refuse when that file is one
  // of the inputs.
  if (patch_found.Is(target->handle) || patch_found.Is(base->handle)) {
    return Fail(m, PT_E_UNSUITABLE, patch_name,
                Format("'%s' is one of the input files; not overwriting it",
                       patch_name));
  }
  if (!m->force && RefuseToReplace(m, patch_found.kind())) return 1;
  const bool crc_line = m->hooks->crc_line;
  // The target's crc32 goes to standard output at the end (to standard
  // error when PATCH is "-"): not into the patch.
  if (crc_line && !IsStandardStreamOperand(patch_name) &&
      patch_found.kind() != FileKind::kCharacterDevice &&
      patch_found.Is(GetStdHandle(STD_OUTPUT_HANDLE))) {
    return Fail(
        m, PT_E_UNSUITABLE, patch_name,
        Format("'%s' is the program's standard output, where the target's "
               "crc32 goes; not writing the patch there",
               patch_name));
  }
  PatchOutput patch(m->hooks->owner);
  std::string failure;
  if (!patch.Open(patch_name, patch_found.kind(), &failure)) {
    Note(m, PT_E_SYSTEM, patch_name, GetLastError());
    return Say(m, failure);
  }
  if (patch.streamed() && (IsSameFile(patch.handle(), target->handle) ||
                           IsSameFile(patch.handle(), base->handle))) {
    patch.Discard();
    return Fail(
        m, PT_E_UNSUITABLE, patch_name,
        Format("'%s' is one of the input files; not writing the patch there",
               patch_name));
  }
  // With PATCH "-" the target's crc32 goes to standard error: where that is
  // the patch's own stream (2>&1), the line would end up inside the patch.
  const HANDLE error_stream = GetStdHandle(STD_ERROR_HANDLE);
  if (crc_line && IsStandardStreamOperand(patch_name) &&
      KindOfFile(patch.handle()) != FileKind::kCharacterDevice &&
      IsSameFile(patch.handle(), error_stream)) {
    patch.Discard();
    return Fail(m, PT_E_UNSUITABLE, patch_name,
                Format("'%s' is also the program's standard error, where the "
                       "target's crc32 goes; not writing the patch there",
                       patch_name));
  }

  uint64_t target_length = 0;
  if (!QueryFileLength(target->handle, &target_length)) {
    return AbandonWithError(m, &patch, "cannot determine the length of",
                            target_name);
  }
  // A checked patch's header: into a stream it is known from a first pass
  // and goes first; into a file a placeholder stands there until the scan
  // has summed both inputs.
  EnvelopeHeader envelope;
  uint8_t envelope_bytes[kEnvelopeHeaderSize] = {};
  if (m->checked && patch.streamed()) {
    if (!SumInputs(m, target->handle, base->handle, &envelope, &failure)) {
      return Abandon(m, &patch, m->failure.status, m->failure.name, failure);
    }
    StoreEnvelopeHeader(envelope, envelope_bytes);
  }
  if (m->checked &&
      !WriteAll(patch.handle(), envelope_bytes, sizeof envelope_bytes)) {
    return AbandonWithError(m, &patch, "cannot write", patch_name);
  }
  FileCallFacts* const facts = m->hooks->facts;
  if (facts != nullptr) {
    facts->target_length = target_length;
    uint64_t base_length = 0;
    facts->base_known = IsRegularFile(base->handle) &&
                        QueryFileLength(base->handle, &base_length);
    facts->base_length = base_length;
  }
  ClassicPartCheck count(m->checked ? kEnvelopeHeaderSize : 0);
  PatchSink sink(m->memory, patch.handle(),
                 facts != nullptr ? &count : nullptr);
  pt_make_options make_options = {};
  make_options.struct_size = sizeof make_options;
  make_options.target_length = target_length;
  // The target's CRC-32 costs a pass over its bytes: only when it is wanted
  // or goes into a checked patch.
  if (!m->want_crc && !m->checked) make_options.flags = PT_MAKE_NO_CRC;
  pt_maker* maker = nullptr;
  if (pt_maker_init(m->memory->maker, sizeof m->memory->maker, &make_options,
                    PatchSink::Take, &sink, &maker) != PT_OK) {
    throw std::bad_alloc();  // less memory than this library's maker needs
  }

  // Exactly the header's length of the target is compared: a target that
  // delivers fewer bytes, or more, would give a patch that does not make it.
  InputBlocks blocks(&m->memory->chunks, target->handle, base->handle,
                     target_length, m->hooks->query_allocated_ranges);
  if (m->checked) blocks.SumBase();
  for (;;) {
    if (m->progress != nullptr) {
      m->progress(m->user, static_cast<unsigned>(ProgressPercentage(
                               blocks.offset(), target_length)));
    }
    const InputBlocks::Result next = blocks.Next();
    if (next == InputBlocks::kEnd) break;
    int made = PT_OK;
    if (next == InputBlocks::kZeros) {
      made = pt_make_zeros(maker, blocks.zero_count());
    } else if (next == InputBlocks::kTargetFailed) {
      return AbandonWithError(m, &patch, "cannot read", target_name);
    } else if (next == InputBlocks::kBaseFailed) {
      return AbandonWithError(m, &patch, "cannot read", base_name);
    } else if (next == InputBlocks::kTargetWrongLength) {
      return AbandonChanged(m, &patch, target_name,
                            WrongLength(target_name, target_length));
    } else if (next == InputBlocks::kBaseCutShort) {
      return AbandonChanged(m, &patch, base_name, BaseCutShort(base_name));
    } else {
      made = pt_make_feed(maker, blocks.target(), blocks.count(), blocks.base(),
                          blocks.base_count());
    }
    if (made != PT_OK) return AbandonMaking(m, &patch, sink, made);
  }
  const int made = pt_make_finish(maker, crc);
  if (made != PT_OK) return AbandonMaking(m, &patch, sink, made);
  if (!sink.Flush()) {
    return AbandonWithError(m, &patch, "cannot write", patch_name);
  }
  if (m->checked) {
    const int status =
        FinishChecked(m, &patch, &blocks, sink, target_length, *crc, &envelope);
    if (status != 0) return status;
  }
  if (!patch.Commit(&failure)) {
    Note(m, PT_E_SYSTEM, patch_name, GetLastError());
    return Say(m, failure);
  }
  if (facts != nullptr) {
    facts->patch_known = true;
    facts->patch_length =
        sink.length() +
        (m->checked ? uint64_t{kEnvelopeHeaderSize + kEnvelopeTrailerSize} : 0);
    facts->records = count.records();
    facts->bytes_replaced = count.bytes_replaced();
    if (m->checked) {
      facts->base_known = true;
      facts->base_length = envelope.base_length;
      facts->base_crc_known = true;
      facts->base_crc = envelope.base_crc;
    }
  }
  return 0;
}

}  // namespace

int MakeFile(const char* target_name, const char* base_name,
             const char* patch_name, const pt_file_options* options,
             pt_file_result* result, const FileCallHooks& hooks) {
  Making m;
  m.target_name = target_name;
  m.base_name = base_name;
  m.patch_name = patch_name;
  m.hooks = &hooks;
  if (options != nullptr) {
    m.checked = (options->flags & PT_FILE_CHECKED) != 0;
    if (hooks.facts != nullptr) hooks.facts->checked_form = m.checked;
    m.force = (options->flags & PT_FILE_FORCE) != 0;
    m.want_crc = (options->flags & PT_FILE_NO_CRC) == 0;
    m.user = options->user;
    m.message = options->message;
    m.progress = options->progress;
  } else {
    m.want_crc = true;
  }
  BuildCrc32Table();
  FileHandle target;
  FileHandle base;
  uint32_t crc = 0;
  int status = 1;
  try {
    const std::unique_ptr<MakeMemory> memory(new MakeMemory);
    m.memory = memory.get();
    status = Make(&m, &target, &base, &crc);
  } catch (const std::bad_alloc&) {
    // The patch was discarded (a stream ended where no patch ends) as the
    // exception left Make.
    m.failure = FailureRecord();
    m.failure.status = PT_E_MEMORY;
    if (hooks.out_of_memory != nullptr) {
      hooks.out_of_memory(m.user);
    } else if (m.message != nullptr) {
      m.message(m.user, "out of memory");
    }
  }
  ReleaseInput(&target);
  ReleaseInput(&base);
  if (status == 0) {
    // Said once the patch is made, so that a failure stays one line.
    if (m.target_older) {
      Say(&m, Format("warning: TARGET '%s' is older than BASE '%s'; the "
                     "operands are TARGET BASE PATCH, the new version first "
                     "(the patch was made as they were given)",
                     target_name, base_name));
    }
    if (m.want_crc || m.checked) {
      result->facts = PT_FILE_RESULT_CRC;
      result->crc = crc;
    }
    return PT_OK;
  }
  return m.failure.Fill(result);
}

int pt_make_file(const char* target, const char* base, const char* patch,
                 const pt_file_options* options, pt_file_result* result) {
  return pt_make_file_hooked(target, base, patch, options, nullptr, result);
}

int pt_make_file_hooked(const char* target, const char* base, const char* patch,
                        const pt_file_options* options,
                        const pt_file_hooks* given, pt_file_result* result) {
  const int started =
      StartFileCall(target != nullptr && base != nullptr && patch != nullptr,
                    options, result);
  if (started != PT_OK) return started;
  return RunFileCall(given, [&](const FileCallHooks& hooks) {
    return MakeFile(target, base, patch, options, result, hooks);
  });
}
