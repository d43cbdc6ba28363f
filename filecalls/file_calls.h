// The file calls of include/patchtools.h as the project's own programs and
// tests call them: the public options and result, and beside them what
// only they hand in (the program that owns the files, with its interrupt
// notes; the test hooks). pt_apply_file is ApplyFile with the defaults,
// pt_make_file MakeFile.
#ifndef FILECALLS_FILE_CALLS_H_
#define FILECALLS_FILE_CALLS_H_

#include <cstdint>

#include "files/file_holes.h"
#include "files/output_owner.h"
#include "include/patchtools.h"

// Patches up to this many bytes are read once, into memory, and both
// passes take their bytes from there; longer ones are read from the file
// twice.
constexpr uint32_t kDefaultKeptPatchLimit = 64 << 20;

struct FileCallHooks {
  // Its name starts temporary names and the interrupt line; its notes say
  // what an interrupt must undo.
  OutputOwner owner;
  // 0: every patch read from the file twice.
  uint32_t kept_patch_limit = kDefaultKeptPatchLimit;
  AllocatedRangesQuery query_allocated_ranges = QueryAllocatedRanges;
  // Making: the caller prints the target's CRC-32 on standard output (on
  // standard error when the patch is "-"), so a patch that is that stream
  // is refused.
  bool crc_line = false;
};

// The public calls' checks of what they are handed (`names_given`: every
// name that may not be null is there), and *result emptied: PT_OK, or the
// code to return.
int StartFileCall(bool names_given, const pt_file_options* options,
                  pt_file_result* result);

// pt_apply_file. `options` may be null; `result` may not (its struct_size
// set by the caller).
int ApplyFile(const char* base_name, const char* patch_name,
              const char* output_name, const pt_file_options* options,
              pt_file_result* result, const FileCallHooks& hooks);

// pt_make_file, as ApplyFile.
int MakeFile(const char* target_name, const char* base_name,
             const char* patch_name, const pt_file_options* options,
             pt_file_result* result, const FileCallHooks& hooks);

#endif  // FILECALLS_FILE_CALLS_H_
