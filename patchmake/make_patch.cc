// The inputs read block by block, the patch made from them by the
// library's maker, and written out (with a checked patch's envelope).
#include "patchmake/make_patch.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "cli/interrupt.h"
#include "cli/progress_line.h"
#include "cli/report.h"
#include "files/checked_patch.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/file_holes.h"
#include "files/output_file.h"
#include "files/patch_format.h"
#include "files/patch_stream.h"
#include "include/patchtools.h"
#include "patchmake/input_blocks.h"

namespace {

uint8_t patch_block[4 * BlockSize];

// Shown only when asked for (on a terminal); blanked before any message.
ProgressLine progress("Making patch");

int Fail(const std::string& text) {
  progress.Clear();
  return Report(text);
}

// Ends a run after the patch was opened: the message, then the incomplete
// patch discarded.
int Abandon(PatchOutput* patch, const char* patch_name, std::string text) {
  if (!patch->streamed()) {
    if (patch->Discard()) text += Format("; '%s' is incomplete", patch_name);
    return Fail(text);
  }
  // What went down a stream cannot be taken back, and may end between
  // records: a well-formed, shorter patch that patchapply would apply. It
  // is ended where no patch ends, so that it is refused. Written after the
  // message: a reader that is gone then cannot hide the reason.
  const int status = Fail(text + Format("; '%s' is incomplete", patch_name));
  patch->CutStream();
  patch->Discard();
  return status;
}

int AbandonWithError(PatchOutput* patch, const char* patch_name,
                     const char* what, const char* name) {
  return Abandon(patch, patch_name, SystemFailure(what, name, GetLastError()));
}

// The maker's memory: its two blocks and its output buffer.
alignas(16) uint8_t maker_memory[2 * BlockSize + 20 * 1024];

// Where the maker's patch bytes go: gathered in patch_block and written a
// large block at a time (a dense patch has a record every 265 bytes), and
// summed on the way for a checked patch's trailer.
class PatchSink {
 public:
  explicit PatchSink(HANDLE handle) : handle_(handle) {}

  // The maker's write callback.
  static int Take(void* user, const void* bytes, size_t n) {
    PatchSink* const sink = static_cast<PatchSink*>(user);
    if (sizeof patch_block - sink->used_ < n && !sink->Flush()) return 1;
    std::memcpy(patch_block + sink->used_, bytes, n);
    sink->used_ += static_cast<uint32_t>(n);
    return 0;
  }

  // Writes out what is gathered; false when the write failed, with
  // GetLastError() saying why.
  bool Flush() {
    const uint32_t count = used_;
    used_ = 0;
    length_ += count;
    crc_ = UpdateCrc32(patch_block, count, crc_);
    if (count == 0 || WriteAll(handle_, patch_block, count)) return true;
    error_ = GetLastError();
    return false;
  }

  // Why the last write failed, for a message after the maker has returned.
  DWORD error() const { return error_; }

  // What went out through Flush: the classic part of a checked patch.
  uint64_t length() const { return length_; }
  uint32_t crc() const { return crc_; }

 private:
  HANDLE handle_;
  uint32_t used_ = 0;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
  DWORD error_ = NO_ERROR;
};

std::string BaseCutShort(const char* base_name) {
  return Format("'%s' changed while being read: it was cut short", base_name);
}

// The maker's failure in patchmake's words: a write of the patch that
// failed, or zeros of the base's holes behind where its reads ended.
int AbandonMaking(PatchOutput* patch, const char* patch_name,
                  const char* base_name, const PatchSink& sink, int status) {
  if (status == PT_E_WRITE) {
    SetLastError(sink.error());
    return AbandonWithError(patch, patch_name, "cannot write", patch_name);
  }
  if (status == PT_E_INPUT_LENGTH) {
    return Abandon(patch, patch_name, BaseCutShort(base_name));
  }
  return Abandon(patch, patch_name, pt_strerror(status));
}

// The end of a checked patch: the rest of the base summed, the trailer
// written and, into a file, the header put in its placeholder's place. Into
// a stream the header went first: both inputs must have read the same in
// both passes. Returns 0, or the exit status after a message.
int FinishChecked(PatchOutput* patch, const char* patch_name,
                  const char* target_name, const char* base_name,
                  InputBlocks* blocks, const PatchSink& writer,
                  uint64_t target_length, uint32_t target_crc,
                  EnvelopeHeader* envelope) {
  uint64_t base_length = 0;
  uint32_t base_crc = 0;
  const InputBlocks::Result finished =
      blocks->FinishBase(&base_length, &base_crc);
  if (finished == InputBlocks::kBaseFailed) {
    return AbandonWithError(patch, patch_name, "cannot read", base_name);
  }
  if (finished == InputBlocks::kBaseWrongLength) {
    return Abandon(patch, patch_name,
                   Format("'%s' changed while being read, or does not end "
                          "at its reported length of %" PRIu64 " bytes",
                          base_name, base_length));
  }
  if (patch->streamed()) {
    const char* const changed = envelope->target_length != target_length ||
                                        envelope->target_crc != target_crc
                                    ? target_name
                                    : (envelope->base_length != base_length ||
                                               envelope->base_crc != base_crc
                                           ? base_name
                                           : nullptr);
    if (changed != nullptr) {
      return Abandon(patch, patch_name,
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
    return AbandonWithError(patch, patch_name, "cannot write", patch_name);
  }
  if (patch->streamed()) return 0;
  uint8_t header_bytes[kEnvelopeHeaderSize];
  StoreEnvelopeHeader(*envelope, header_bytes);
  if (!MoveFilePosition(patch->handle(), 0, FILE_BEGIN) ||
      !WriteAll(patch->handle(), header_bytes, sizeof header_bytes)) {
    return AbandonWithError(patch, patch_name, "cannot write", patch_name);
  }
  return 0;
}

// The length and CRC-32 of a whole file, from position 0, holes summed as
// zeros without a read; the file is back at 0 afterwards. False when a read
// or seek fails (GetLastError() says why).
bool SumWholeFile(HANDLE file, AllocatedRangesQuery query, uint64_t* length,
                  uint32_t* crc, bool* goes_on) {
  *goes_on = false;
  uint64_t measured = 0;
  if (!QueryFileLength(file, &measured)) return false;
  HoleAwareReader reader(file, measured, query);
  uint64_t at = 0;
  *crc = 0;
  for (;;) {
    const HoleMap::Extent extent = reader.holes().At(at);
    if (extent.hole) {
      *crc = UpdateCrc32Zeros(extent.end - at, *crc);
      at = extent.end;
      continue;
    }
    uint32_t want = sizeof patch_block;
    if (extent.end - at < want) want = static_cast<uint32_t>(extent.end - at);
    // Up to the measured length, then one read more that must find the end:
    // a file that goes on (/dev/zero, one that grew) has no identity to give.
    if (at < measured && measured - at < want) {
      want = static_cast<uint32_t>(measured - at);
    }
    DWORD delivered = 0;
    const bool read = reader.Read(at, patch_block, want, &delivered);
    if (!read) return false;
    if (at + delivered > measured) {
      *length = measured;
      *goes_on = true;
      return false;
    }
    *crc = UpdateCrc32(patch_block, delivered, *crc);
    at += delivered;
    if (delivered == 0) break;
  }
  *length = at;
  return MoveFilePosition(file, 0, FILE_BEGIN);
}

// A name that PATCH would replace (or, for a disk, overwrite): refused when
// it holds something that is not a patch, since a patch in its place
// destroys it (operands in the wrong order). Nothing, an empty file and a
// patch are replaced.
bool RefuseToReplace(const char* patch_name) {
  const FileKind kind = KindOfName(patch_name);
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
  Fail(
      Format("'%s' exists and is not a patch; not replacing it (the "
             "operands are TARGET BASE PATCH; --force replaces it)",
             patch_name));
  return true;
}

// The first pass of a checked patch written to a stream, whose envelope
// header must go out before the records: both files read whole. False with
// the message's text in *failure.
bool SumInputs(const char* target_name, const char* base_name, HANDLE target,
               HANDLE base, AllocatedRangesQuery query,
               EnvelopeHeader* envelope, std::string* failure) {
  const struct {
    HANDLE file;
    const char* name;
    uint64_t* length;
    uint32_t* crc;
  } inputs[] = {
      {target, target_name, &envelope->target_length, &envelope->target_crc},
      {base, base_name, &envelope->base_length, &envelope->base_crc}};
  for (const auto& input : inputs) {
    bool goes_on = false;
    if (SumWholeFile(input.file, query, input.length, input.crc, &goes_on))
      continue;
    *failure = goes_on
                   ? Format(
                         "'%s' changed while being read, or does not "
                         "end at its reported length of %" PRIu64 " bytes",
                         input.name, *input.length)
                   : SystemFailure("cannot read", input.name, GetLastError());
    return false;
  }
  return true;
}

// TARGET (and, for a checked patch written to a stream, BASE) read twice:
// one that is a pipe (standard input, or for BASE a named pipe) is read
// once into an unnamed temporary file, which *file then holds.
bool OpenTwiceReadable(const char* name, const char* what,
                       const char* patch_name, FileHandle* file) {
  if (OpenInput(name, file) == nullptr) {
    Fail(SystemFailure("cannot open", name, GetLastError()));
    return false;
  }
  if (KindOfFile(file->handle) != FileKind::kPipe) return true;
  FileHandle spooled;
  std::string failure;
  const bool ok =
      SpoolOpenStream(ProgramName(), file->handle, name, what, patch_name,
                      patch_block, sizeof patch_block, &spooled, &failure);
  ReleaseInput(file);
  if (!ok) {
    Fail(failure);
    return false;
  }
  file->handle = spooled.handle;
  spooled.handle = nullptr;
  return true;
}

// Everything from the opens to the last write. Handles it opens stay in
// *target and *base for MakePatch to close.
int Make(const char* target_name, const char* base_name, const char* patch_name,
         FileHandle* target, FileHandle* base, const MakeOptions& options) {
  uint32_t* const target_crc = options.target_crc;
  // The target's length goes into the header before it is read: a named
  // pipe has none, and opening one would wait for a writer. Standard input
  // is read into a temporary file first.
  if (KindOfName(target_name) == FileKind::kPipe) {
    return ReportF(
        "'%s' is a pipe or socket; a file that can be positioned "
        "is needed",
        target_name);
  }
  if (!OpenTwiceReadable(target_name, "the target", patch_name, target)) {
    return 1;
  }
  const bool stream_out = IsPatchStream(patch_name);
  if (options.checked && stream_out) {
    if (!OpenTwiceReadable(base_name, "the base", patch_name, base)) return 1;
  } else if (OpenInput(base_name, base) == nullptr) {
    return Fail(SystemFailure("cannot open", base_name, GetLastError()));
  }
  // The new patch replaces a file of its name: refuse when that file is one
  // of the inputs.
  if (NameIsOpenFile(patch_name, target->handle) ||
      NameIsOpenFile(patch_name, base->handle)) {
    return Fail(Format("'%s' is one of the input files; not overwriting it",
                       patch_name));
  }
  if (!options.force && RefuseToReplace(patch_name)) return 1;
  // The target's crc32 goes to standard output at the end (to standard
  // error when PATCH is "-"): not into the patch.
  if (target_crc != nullptr && !IsStandardStreamOperand(patch_name) &&
      KindOfName(patch_name) != FileKind::kCharacterDevice &&
      NameIsOpenFile(patch_name, GetStdHandle(STD_OUTPUT_HANDLE))) {
    return Fail(Format(
        "'%s' is the program's standard output, where the target's crc32 "
        "goes; not writing the patch there",
        patch_name));
  }
  PatchOutput patch(ProgramOutputs());
  std::string failure;
  if (!patch.Open(patch_name, &failure)) return Fail(failure);
  if (patch.streamed() && (IsSameFile(patch.handle(), target->handle) ||
                           IsSameFile(patch.handle(), base->handle))) {
    patch.Discard();
    return Fail(
        Format("'%s' is one of the input files; not writing the patch there",
               patch_name));
  }
  // With PATCH "-" the target's crc32 goes to standard error: where that is
  // the patch's own stream (2>&1), the line would end up inside the patch.
  const HANDLE error_stream = GetStdHandle(STD_ERROR_HANDLE);
  if (target_crc != nullptr && IsStandardStreamOperand(patch_name) &&
      KindOfFile(patch.handle()) != FileKind::kCharacterDevice &&
      IsSameFile(patch.handle(), error_stream)) {
    patch.Discard();
    return Fail(
        Format("'%s' is also the program's standard error, where the "
               "target's crc32 goes; not writing the patch there",
               patch_name));
  }

  uint64_t target_length = 0;
  if (!QueryFileLength(target->handle, &target_length)) {
    return AbandonWithError(&patch, patch_name,
                            "cannot determine the length of", target_name);
  }
  // A checked patch's header: into a stream it is known from a first pass
  // and goes first; into a file a placeholder stands there until the scan
  // has summed both inputs.
  EnvelopeHeader envelope;
  uint8_t envelope_bytes[kEnvelopeHeaderSize] = {};
  if (options.checked && patch.streamed()) {
    if (!SumInputs(target_name, base_name, target->handle, base->handle,
                   options.query_allocated_ranges, &envelope, &failure)) {
      return Abandon(&patch, patch_name, failure);
    }
    StoreEnvelopeHeader(envelope, envelope_bytes);
  }
  if (options.checked &&
      !WriteAll(patch.handle(), envelope_bytes, sizeof envelope_bytes)) {
    return AbandonWithError(&patch, patch_name, "cannot write", patch_name);
  }
  PatchSink sink(patch.handle());
  pt_make_options make_options = {};
  make_options.struct_size = sizeof make_options;
  make_options.target_length = target_length;
  // The target's CRC-32 costs a pass over its bytes: only when it is shown
  // or goes into a checked patch.
  if (target_crc == nullptr && !options.checked) {
    make_options.flags = PT_MAKE_NO_CRC;
  }
  pt_maker* maker = nullptr;
  if (pt_maker_init(maker_memory, sizeof maker_memory, &make_options,
                    PatchSink::Take, &sink, &maker) != PT_OK) {
    throw std::bad_alloc();  // less memory than this library's maker needs
  }

  // Exactly the header's length of the target is compared: a target that
  // delivers fewer bytes, or more, would give a patch that does not make it.
  InputBlocks blocks(target->handle, base->handle, target_length,
                     options.query_allocated_ranges);
  if (options.checked) blocks.SumBase();
  for (;;) {
    progress.Update(blocks.offset(), target_length);
    const InputBlocks::Result next = blocks.Next();
    if (next == InputBlocks::kEnd) break;
    int made = PT_OK;
    if (next == InputBlocks::kZeros) {
      made = pt_make_zeros(maker, blocks.zero_count());
    } else if (next == InputBlocks::kTargetFailed) {
      return AbandonWithError(&patch, patch_name, "cannot read", target_name);
    } else if (next == InputBlocks::kBaseFailed) {
      return AbandonWithError(&patch, patch_name, "cannot read", base_name);
    } else if (next == InputBlocks::kTargetWrongLength) {
      return Abandon(&patch, patch_name,
                     Format("'%s' changed while being read, or does not end "
                            "at its reported length of %" PRIu64 " bytes",
                            target_name, target_length));
    } else if (next == InputBlocks::kBaseCutShort) {
      return Abandon(&patch, patch_name, BaseCutShort(base_name));
    } else {
      made = pt_make_feed(maker, blocks.target(), blocks.count(), blocks.base(),
                          blocks.base_count());
    }
    if (made != PT_OK) {
      return AbandonMaking(&patch, patch_name, base_name, sink, made);
    }
  }
  uint32_t crc = 0;
  const int made = pt_make_finish(maker, &crc);
  if (made != PT_OK) {
    return AbandonMaking(&patch, patch_name, base_name, sink, made);
  }
  if (!sink.Flush()) {
    return AbandonWithError(&patch, patch_name, "cannot write", patch_name);
  }
  if (options.checked) {
    const int status =
        FinishChecked(&patch, patch_name, target_name, base_name, &blocks, sink,
                      target_length, crc, &envelope);
    if (status != 0) return status;
  }
  if (!patch.Commit(&failure)) return Fail(failure);
  if (target_crc != nullptr) *target_crc = crc;
  return 0;
}

}  // namespace

int MakePatch(const char* target_name, const char* base_name,
              const char* patch_name, const MakeOptions& options) {
  SetProgramName("patchmake");
  SetReportStream(options.err);
  BuildCrc32Table();
  progress.Start(options.show_progress, options.err, STD_ERROR_HANDLE);
  FileHandle target;
  FileHandle base;
  int status = 1;
  try {
    status = Make(target_name, base_name, patch_name, &target, &base, options);
  } catch (const std::bad_alloc&) {
    // The patch was discarded (a stream ended where no patch ends) as the
    // exception left Make.
    progress.Clear();
    status = ReportOutOfMemory();
  }
  progress.Clear();
  ReleaseInput(&target);
  ReleaseInput(&base);
  return status;
}
