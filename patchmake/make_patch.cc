// The difference scan over whole files and the writing of the patch.
#include "patchmake/make_patch.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>

#include "patchlib/crc32.h"
#include "patchlib/file_access.h"
#include "patchlib/output_file.h"
#include "patchlib/patch_format.h"
#include "patchlib/progress_pacing.h"
#include "patchlib/report.h"
#include "patchmake/difference_scan.h"

namespace {

uint8_t target_block[BlockSize];
uint8_t base_block[BlockSize];
uint8_t patch_block[BlockSize];

// Shown only when asked for (on a terminal); blanked before any message.
ProgressLine progress("Making patch");

int Fail(const std::string& text) {
  progress.Clear();
  return Report(text);
}

// Ends a run after the patch was opened: the message, then the incomplete
// patch discarded.
int Abandon(OutputFile* patch, const char* patch_name, std::string text) {
  if (patch->Discard()) text += Format("; '%s' is incomplete", patch_name);
  return Fail(text);
}

int AbandonWithError(OutputFile* patch, const char* patch_name,
                     const char* what, const char* name) {
  return Abandon(patch, patch_name, SystemFailure(what, name, GetLastError()));
}

// Reads one block; a failed read is an error, not the end of the file.
bool ReadBlock(HANDLE handle, uint8_t* block, DWORD* count) {
  *count = 0;
  return ReadFile(handle, block, BlockSize, count, nullptr) != FALSE;
}

// The patch goes out through one block: a dense patch has a record every 265
// bytes, and a write per field would cost three system calls per record. The
// bytes and their order are the same as with a write per field.
class PatchWriter {
 public:
  explicit PatchWriter(HANDLE handle) : handle_(handle) {}

  // Adds up to MaxRunLength bytes; false when writing out the block failed.
  bool Put(const void* data, uint32_t count) {
    if (BlockSize - used_ < count && !Flush()) return false;
    std::memcpy(patch_block + used_, data, count);
    used_ += count;
    return true;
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
bool WriteRecords(PatchWriter* patch, uint64_t block_offset,
                  uint32_t target_count) {
  uint32_t p = 0;
  while ((p = FindDifference(target_block, base_block, p, target_count)) <
         target_count) {
    const uint32_t s = p;
    uint8_t offset[kOffsetSize];
    StoreU64(block_offset + s, offset);
    const uint32_t n = RunLength(target_block, base_block, s, target_count);
    const uint8_t code = EncodeLengthCode(n);
    if (!patch->Put(offset, sizeof offset) || !patch->Put(&code, sizeof code) ||
        !patch->Put(target_block + s, n)) {
      return false;
    }
    p = s + n;
  }
  return true;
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
  if (!target->OpenExisting(target_name)) {
    return Fail(SystemFailure("cannot open", target_name, GetLastError()));
  }
  if (!base->OpenExisting(base_name)) {
    return Fail(SystemFailure("cannot open", base_name, GetLastError()));
  }
  // The new patch replaces a file of its name: refuse when that file is one
  // of the inputs.
  if (NameIsOpenFile(patch_name, target->handle) ||
      NameIsOpenFile(patch_name, base->handle)) {
    return Fail(Format("'%s' is one of the input files; not overwriting it",
                       patch_name));
  }
  OutputFile patch;
  std::string failure;
  if (!patch.Open(patch_name, &failure)) return Fail(failure);
  HintSequentialRead(target->handle);
  HintSequentialRead(base->handle);

  uint64_t target_length = 0;
  if (!QueryFileLength(target->handle, &target_length)) {
    return AbandonWithError(&patch, patch_name,
                            "cannot determine the length of", target_name);
  }
  PatchWriter writer(patch.handle());
  uint8_t header[kHeaderSize];
  StoreU64(target_length, header);
  writer.Put(header, sizeof header);

  // Exactly the header's length of the target is compared: a target that
  // delivers fewer bytes, or more, would give a patch that does not make it.
  uint64_t block_offset = 0;
  uint64_t target_read = 0;
  uint32_t crc = 0;
  for (;;) {
    progress.Update(target_read, target_length);
    DWORD target_count = 0;
    DWORD base_count = 0;
    if (!ReadBlock(target->handle, target_block, &target_count)) {
      return AbandonWithError(&patch, patch_name, "cannot read", target_name);
    }
    if (!ReadBlock(base->handle, base_block, &base_count)) {
      return AbandonWithError(&patch, patch_name, "cannot read", base_name);
    }
    const uint64_t left = target_length - target_read;
    const uint64_t expected = left < BlockSize ? left : BlockSize;
    if (target_count != expected) {
      return Abandon(&patch, patch_name,
                     Format("'%s' changed while being read, or does not end "
                            "at its reported length of %" PRIu64 " bytes",
                            target_name, target_length));
    }
    if (target_count == 0) break;
    target_read += target_count;
    if (target_crc != nullptr) {
      crc = UpdateCrc32(target_block, target_count, crc);
    }
    // Behind the base's end every target byte must differ, whatever its
    // value: no byte equals its complement.
    for (uint32_t p = base_count; p < BlockSize; ++p) {
      base_block[p] = static_cast<uint8_t>(~target_block[p]);
    }
    if (!WriteRecords(&writer, block_offset, target_count)) {
      return AbandonWithError(&patch, patch_name, "cannot write", patch_name);
    }
    block_offset += BlockSize;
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
  const int status = Make(target_name, base_name, patch_name, &target, &base,
                          options.target_crc);
  progress.Clear();
  for (const HANDLE handle : {target.handle, base.handle}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  return status;
}
