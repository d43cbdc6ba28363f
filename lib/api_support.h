// What the pt_* functions share: objects placed in the caller's memory, and
// pt_patch_info filled as far as the caller's struct reaches.
#ifndef PTCORE_API_SUPPORT_H_
#define PTCORE_API_SUPPORT_H_

#include <cstddef>
#include <cstdint>

#include "include/patchtools.h"
#include "lib/record_walk.h"

namespace ptcore {

// The caller's memory may have any alignment: an object needs its size and
// room to align it.
template <typename T>
constexpr size_t ObjectSize() {
  return sizeof(T) + alignof(T) - 1;
}

template <typename T>
uint8_t* AlignFor(void* mem) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(mem);
  const uintptr_t aligned =
      (at + alignof(T) - 1) & ~(uintptr_t{alignof(T)} - 1);
  return static_cast<uint8_t*>(mem) + (aligned - at);
}

// Every field of *info from `id`; info->struct_size is the full struct's.
void FillPatchInfo(const PatchIdentity& id, pt_patch_info* info);

// The fields that the caller's struct (info->struct_size) holds; PT_E_STRUCT
// when it is too short for the first ones.
int CopyPatchInfo(const PatchIdentity& id, pt_patch_info* info);

// Every field of *out from a walk's fault, after `records` sound records;
// out->struct_size is the full struct's.
void FillFault(const WalkFault& fault, uint64_t records, pt_fault* out);

}  // namespace ptcore

#endif  // PTCORE_API_SUPPORT_H_
