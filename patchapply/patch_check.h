// The checking pass of patchapply, before anything is opened for writing.
#ifndef PATCHAPPLY_PATCH_CHECK_H_
#define PATCHAPPLY_PATCH_CHECK_H_

#include <cstdint>

#include "platform/win32_api.h"

// What the checking pass learnt about the patch.
struct CheckedPatch {
  uint64_t target_length = 0;
  uint64_t base_needed = 0;  // the base must hold bytes up to here
  uint64_t length = 0;       // bytes checked: all that the patch held
  uint32_t checksum = 0;     // their CRC-32, for the application pass
};

// One pass over the patch, read through `buffer`: a whole header, whole
// records in increasing order without overlap, each inside the target. Also
// finds how long the base must be: up to the end of the last stretch that no
// record covers. Leaves the patch at position 0. Returns 0, or the exit
// status after a message naming the byte where the patch goes wrong.
int CheckPatch(HANDLE patch, const char* patch_name, uint8_t* buffer,
               uint32_t buffer_size, CheckedPatch* checked);

#endif  // PATCHAPPLY_PATCH_CHECK_H_
