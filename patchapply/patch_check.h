// The checking pass of patchapply, before anything is opened for writing.
#ifndef PATCHAPPLY_PATCH_CHECK_H_
#define PATCHAPPLY_PATCH_CHECK_H_

#include <cstdint>
#include <memory>

#include "patchlib/patch_reader.h"
#include "platform/win32_api.h"

// What the checking pass learnt about the patch.
struct CheckedPatch {
  uint64_t target_length = 0;
  uint64_t base_needed = 0;  // the base must hold bytes up to here
  uint64_t length = 0;       // bytes checked: all that the patch held
  uint32_t checksum = 0;     // their CRC-32, for the application pass
};

// Patches up to KeptPatchLimit bytes are read once, into memory, and both
// passes take their bytes from there; longer ones are read from the file
// twice. Tests lower the limit to have patches read from the file.
constexpr uint32_t kDefaultKeptPatchLimit = 64 << 20;
extern uint32_t KeptPatchLimit;

// Reads the whole patch (from position 0) into *bytes, *count of them, when
// it holds at most KeptPatchLimit bytes. Otherwise, or when the memory for
// them cannot be had, or when a read fails, returns false with the patch
// back at position 0, to be read from the file.
bool KeepPatchBytes(HANDLE patch, std::unique_ptr<uint8_t[]>* bytes,
                    uint32_t* count);

// One pass over the patch from `reader`, fresh: a whole header, whole records
// in increasing order without overlap, each inside the target. Also finds how
// long the base must be: up to the end of the last stretch that no record
// covers. Returns 0, or the exit status after a message naming the byte where
// the patch goes wrong.
int CheckPatch(PatchReader* reader, const char* patch_name,
               CheckedPatch* checked);

#endif  // PATCHAPPLY_PATCH_CHECK_H_
