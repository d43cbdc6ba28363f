// The difference scan over whole files and the writing of the patch.
#include "patchmake/make_patch.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "patchlib/command_line.h"
#include "patchlib/crc32.h"
#include "patchlib/file_access.h"
#include "patchlib/output_file.h"
#include "patchlib/patch_format.h"
#include "patchlib/patch_stream.h"
#include "patchlib/progress_pacing.h"
#include "patchlib/report.h"
#include "patchmake/difference_scan.h"
#include "patchmake/input_blocks.h"

namespace {

// The most patch bytes that one block can give: records of 1 byte, each
// followed by RunGapLimit equal bytes, cost 10 bytes for every 6.
constexpr uint32_t kMostPatchBytesPerBlock = 2 * BlockSize;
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

// The patch goes out through one block: a dense patch has a record every 265
// bytes, and a write per field would cost three system calls per record. The
// bytes and their order are the same as with a write per field. Room is made
// once per input block, not once per field.
class PatchWriter {
 public:
  explicit PatchWriter(HANDLE handle) : handle_(handle) {}

  // Room for the records of one input block; false when writing out what
  // was there failed.
  bool MakeRoomForBlock() {
    return sizeof patch_block - used_ >= kMostPatchBytesPerBlock || Flush();
  }

  // The header; into an empty block.
  void PutHeader(uint64_t target_length) {
    StoreU64(target_length, patch_block + used_);
    used_ += kHeaderSize;
  }

  // One record, after MakeRoomForBlock.
  void PutRecord(uint64_t offset, const uint8_t* data, uint32_t count) {
    uint8_t* const out = patch_block + used_;
    StoreU64(offset, out);
    out[kOffsetSize] = EncodeLengthCode(count);
    std::memcpy(out + kRecordOverhead, data, count);
    used_ += kRecordOverhead + count;
  }

  bool Flush() {
    const uint32_t count = used_;
    used_ = 0;
    return count == 0 || WriteAll(handle_, patch_block, count);
  }

 private:
  HANDLE handle_;
  uint32_t used_ = 0;
};

// Writes one record per group of differing bytes in the current blocks.
void WriteRecords(PatchWriter* patch, const InputBlocks& blocks) {
  const uint8_t* const target = blocks.target();
  const uint8_t* const base = blocks.base();
  const uint32_t count = blocks.count();
  uint32_t p = 0;
  while ((p = FindDifference(target, base, p, count)) < count) {
    const uint32_t n = RunLength(target, base, p, count);
    patch->PutRecord(blocks.offset() + p, target + p, n);
    p += n;
  }
}

// Everything from the opens to the last write. Handles it opens stay in
// *target and *base for MakePatch to close.
int Make(const char* target_name, const char* base_name, const char* patch_name,
         FileHandle* target, FileHandle* base, uint32_t* target_crc) {
  // The target's length goes into the header before it is read: a pipe has
  // none, and opening one would wait for a writer.
  if (KindOfName(target_name) == FileKind::kPipe) {
    return ReportF(
        "'%s' is a pipe or socket; a file that can be positioned "
        "is needed",
        target_name);
  }
  if (OpenInput(target_name, target) == nullptr) {
    return Fail(SystemFailure("cannot open", target_name, GetLastError()));
  }
  if (KindOfFile(target->handle) == FileKind::kPipe) {  // standard input
    return ReportF(
        "'%s' is a pipe or socket; a file that can be positioned "
        "is needed",
        target_name);
  }
  if (OpenInput(base_name, base) == nullptr) {
    return Fail(SystemFailure("cannot open", base_name, GetLastError()));
  }
  // The new patch replaces a file of its name: refuse when that file is one
  // of the inputs.
  if (NameIsOpenFile(patch_name, target->handle) ||
      NameIsOpenFile(patch_name, base->handle)) {
    return Fail(Format("'%s' is one of the input files; not overwriting it",
                       patch_name));
  }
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
  PatchOutput patch;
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
  PatchWriter writer(patch.handle());
  writer.PutHeader(target_length);

  // Exactly the header's length of the target is compared: a target that
  // delivers fewer bytes, or more, would give a patch that does not make it.
  InputBlocks blocks(target->handle, base->handle, target_length);
  uint32_t crc = 0;
  for (;;) {
    progress.Update(blocks.offset(), target_length);
    const InputBlocks::Result next = blocks.Next();
    if (next == InputBlocks::kEnd) break;
    if (next == InputBlocks::kZeros) {
      if (target_crc != nullptr) {
        crc = UpdateCrc32Zeros(blocks.zero_count(), crc);
      }
      continue;
    }
    if (next == InputBlocks::kTargetFailed) {
      return AbandonWithError(&patch, patch_name, "cannot read", target_name);
    }
    if (next == InputBlocks::kBaseFailed) {
      return AbandonWithError(&patch, patch_name, "cannot read", base_name);
    }
    if (next == InputBlocks::kTargetWrongLength) {
      return Abandon(&patch, patch_name,
                     Format("'%s' changed while being read, or does not end "
                            "at its reported length of %" PRIu64 " bytes",
                            target_name, target_length));
    }
    if (next == InputBlocks::kBaseCutShort) {
      return Abandon(
          &patch, patch_name,
          Format("'%s' changed while being read: it was cut short", base_name));
    }
    if (target_crc != nullptr) {
      crc = UpdateCrc32(blocks.target(), blocks.count(), crc);
    }
    if (!writer.MakeRoomForBlock()) {
      return AbandonWithError(&patch, patch_name, "cannot write", patch_name);
    }
    WriteRecords(&writer, blocks);
  }
  if (!writer.Flush()) {
    return AbandonWithError(&patch, patch_name, "cannot write", patch_name);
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
  if (options.target_crc != nullptr) BuildCrc32Table();
  progress.Start(options.show_progress, options.err);
  FileHandle target;
  FileHandle base;
  int status = 1;
  try {
    status = Make(target_name, base_name, patch_name, &target, &base,
                  options.target_crc);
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
