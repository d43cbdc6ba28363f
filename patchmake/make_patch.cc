// The difference scan over whole files and the writing of the patch.
#include "patchmake/make_patch.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "patchlib/crc32.h"
#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"
#include "patchlib/progress_pacing.h"
#include "patchmake/difference_scan.h"

namespace {

const char kProgram[] = "patchmake";

uint8_t target_block[BlockSize];
uint8_t base_block[BlockSize];
uint8_t patch_block[BlockSize];

// Shown only when asked for (on a terminal); blanked before any message.
ProgressLine progress(stderr, "Making patch");

// The patch being written, so that a failure can remove what it left.
struct PatchOutput {
  FileHandle file;
  const char* name;
  bool removable;  // a regular file, which this run created or emptied
};

int Fail(const char* what, const char* name) {
  const DWORD error = GetLastError();
  progress.Clear();
  std::fprintf(stderr, "%s: %s '%s': %s\n", kProgram, what, name,
               DescribeSystemError(error).c_str());
  return 1;
}

// Removes an incomplete patch, but only a regular file: a device named as
// the patch, such as /dev/full, stays where it is.
int FailAndRemove(const char* what, const char* name, PatchOutput* patch) {
  const int status = Fail(what, name);
  if (patch->removable) {
    CloseHandle(patch->file.handle);
    patch->file.handle = nullptr;
    DeleteFileA(patch->name);
  }
  return status;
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
// *target, *base and patch->file for MakePatch to close.
int Make(const char* target_name, const char* base_name, FileHandle* target,
         FileHandle* base, PatchOutput* patch, uint32_t* target_crc) {
  if (!target->OpenExisting(target_name))
    return Fail("cannot open", target_name);
  if (!base->OpenExisting(base_name)) return Fail("cannot open", base_name);
  // Creating the patch empties an existing file of its name before anything
  // is read: refuse when that file is one of the inputs.
  if (NameIsOpenFile(patch->name, target->handle) ||
      NameIsOpenFile(patch->name, base->handle)) {
    std::fprintf(stderr,
                 "%s: '%s' is one of the input files; not overwriting it\n",
                 kProgram, patch->name);
    return 1;
  }
  if (!patch->file.CreateAlways(patch->name))
    return Fail("cannot create", patch->name);
  patch->removable = IsRegularFile(patch->file.handle);
  HintSequentialRead(target->handle);
  HintSequentialRead(base->handle);

  uint64_t target_length = 0;
  if (!QueryFileLength(target->handle, &target_length)) {
    return FailAndRemove("cannot determine the length of", target_name, patch);
  }
  PatchWriter writer(patch->file.handle);
  uint8_t header[kHeaderSize];
  StoreU64(target_length, header);
  writer.Put(header, sizeof header);

  uint64_t block_offset = 0;
  uint32_t crc = 0;
  for (;;) {
    progress.Update(block_offset, target_length);
    DWORD target_count = 0;
    DWORD base_count = 0;
    if (!ReadBlock(target->handle, target_block, &target_count)) {
      return FailAndRemove("cannot read", target_name, patch);
    }
    if (!ReadBlock(base->handle, base_block, &base_count)) {
      return FailAndRemove("cannot read", base_name, patch);
    }
    if (target_count == 0) break;
    if (target_crc != nullptr) {
      crc = UpdateCrc32(target_block, target_count, crc);
    }
    // Behind the base's end every target byte must differ, whatever its
    // value: no byte equals its complement.
    for (uint32_t p = base_count; p < BlockSize; ++p) {
      base_block[p] = static_cast<uint8_t>(~target_block[p]);
    }
    if (!WriteRecords(&writer, block_offset, target_count)) {
      return FailAndRemove("cannot write", patch->name, patch);
    }
    block_offset += BlockSize;
  }
  if (!writer.Flush()) return FailAndRemove("cannot write", patch->name, patch);
  const HANDLE written = patch->file.handle;
  patch->file.handle = nullptr;
  if (!CloseHandle(written)) {
    const int status = Fail("cannot write", patch->name);
    if (patch->removable) DeleteFileA(patch->name);
    return status;
  }
  if (target_crc != nullptr) *target_crc = crc;
  return 0;
}

}  // namespace

int MakePatch(const char* target_name, const char* base_name,
              const char* patch_name, const MakeOptions& options) {
  if (options.target_crc != nullptr) BuildCrc32Table();
  progress.Start(options.show_progress);
  FileHandle target;
  FileHandle base;
  PatchOutput patch{FileHandle{}, patch_name, false};
  const int status =
      Make(target_name, base_name, &target, &base, &patch, options.target_crc);
  progress.Clear();
  for (const HANDLE handle : {target.handle, base.handle, patch.file.handle}) {
    if (handle != nullptr) CloseHandle(handle);
  }
  return status;
}
