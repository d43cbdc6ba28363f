// The small pt_* functions: version, messages, CRC-32, the header, and the
// record iterator over a patch in memory.
#include <cstring>
#include <new>

#include "include/patchtools.h"
#include "lib/api_support.h"
#include "lib/crc32.h"
#include "lib/record_walk.h"

namespace ptcore {

void FillPatchInfo(const PatchIdentity& id, pt_patch_info* info) {
  info->struct_size = sizeof *info;
  info->checked = id.checked ? 1 : 0;
  info->target_length = id.target_length;
  info->header_length = id.header_length;
  info->base_length = id.base_length;
  info->base_crc = id.base_crc;
  info->target_crc = id.target_crc;
}

int CopyPatchInfo(const PatchIdentity& id, pt_patch_info* info) {
  const size_t size = info->struct_size;
  if (size < offsetof(pt_patch_info, header_length)) return PT_E_STRUCT;
  pt_patch_info full;
  FillPatchInfo(id, &full);
  // Only as far as the caller's struct reaches; its struct_size stays.
  std::memcpy(
      reinterpret_cast<uint8_t*>(info) + sizeof info->struct_size,
      reinterpret_cast<const uint8_t*>(&full) + sizeof full.struct_size,
      (size < sizeof full ? size : sizeof full) - sizeof full.struct_size);
  return PT_OK;
}

}  // namespace ptcore

struct pt_records {
  ptcore::RecordWalk walk;
  const uint8_t* patch;
  size_t length;
  size_t next;  // the first byte not yet walked
  bool ended;
};

extern "C" {

const char* pt_version(void) { return "1.0.0"; }

unsigned pt_version_number(void) { return PT_VERSION_NUMBER; }

const char* pt_strerror(int status) {
  switch (status) {
    case PT_OK:
      return "success";
    case PT_END:
      return "no more records";
    case PT_E_ARGUMENT:
      return "invalid argument";
    case PT_E_MEMORY:
      return "not enough memory given";
    case PT_E_STRUCT:
      return "structure of an unknown size";
    case PT_E_STATE:
      return "call out of order";
    case PT_E_HEADER:
      return "the patch ends inside its header";
    case PT_E_TRUNCATED:
      return "the patch is cut short";
    case PT_E_ORDER:
      return "a record overlaps or comes before the record before it";
    case PT_E_RANGE:
      return "a record reaches beyond the target length";
    case PT_E_SIGNATURE:
      return "not a patch, or a damaged checked patch";
    case PT_E_ENVELOPE:
      return "the checked patch's header is damaged";
    case PT_E_UNSUPPORTED:
      return "a checked patch of an unknown version or with unknown flags";
    case PT_E_TRAILER:
      return "the checked patch is damaged: its trailer does not match";
    case PT_E_TRAILING:
      return "bytes after the checked patch's end";
    case PT_E_NOT_CHECKED:
      return "not a checked patch";
    case PT_E_BASE_SHORT:
      return "the base is shorter than the patch expects";
    case PT_E_TARGET_CRC:
      return "the result's CRC-32 is not the target's: wrong base";
    case PT_E_REFUSED:
      return "the patch was refused";
    case PT_E_READ:
      return "cannot read the base";
    case PT_E_WRITE:
      return "cannot write the result";
    case PT_E_SET_LENGTH:
      return "cannot set the result's length";
    case PT_E_SYNC:
      return "cannot sync the result";
    case PT_E_CHECKPOINT:
      return "the checkpoint failed";
    case PT_E_INPUT_LENGTH:
      return "the target fed is not target_length bytes, or the base goes "
             "on after it ended";
    case PT_E_INPUT_CRC:
      return "the target fed is not the one whose CRC-32 was given";
    default:
      return "unknown error";
  }
}

uint32_t pt_crc32(uint32_t crc, const void* bytes, size_t n) {
  if (bytes == nullptr) return crc;
  return ptcore::UpdateCrc32(static_cast<const uint8_t*>(bytes), n, crc);
}

int pt_peek_header(const void* bytes, size_t n, pt_patch_info* info) {
  if ((bytes == nullptr && n != 0) || info == nullptr) return PT_E_ARGUMENT;
  ptcore::RecordWalk walk;
  walk.Start(false);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (!walk.has_header()) {
    size_t used = 0;
    ptcore::WalkEvent event;
    ptcore::WalkRecord record;
    const int status = walk.Step(p + done, n - done, &used, &event, &record);
    if (status != 0) return status;
    done += used;
    if (event == ptcore::WalkEvent::kNone) return PT_E_HEADER;
  }
  return ptcore::CopyPatchInfo(walk.identity(), info);
}

size_t pt_records_size(void) { return ptcore::ObjectSize<pt_records>(); }

int pt_records_init(void* mem, size_t mem_len, const void* patch, size_t n,
                    pt_records** out) {
  if (out != nullptr) *out = nullptr;
  if (mem == nullptr || out == nullptr || (patch == nullptr && n != 0)) {
    return PT_E_ARGUMENT;
  }
  if (mem_len < pt_records_size()) return PT_E_MEMORY;
  pt_records* const it = new (ptcore::AlignFor<pt_records>(mem)) pt_records();
  it->walk.Start(false);
  it->patch = static_cast<const uint8_t*>(patch);
  it->length = n;
  while (!it->walk.has_header()) {
    size_t used = 0;
    ptcore::WalkEvent event;
    ptcore::WalkRecord record;
    const int status = it->walk.Step(it->patch + it->next, n - it->next, &used,
                                     &event, &record);
    if (status != 0) return status;
    it->next += used;
    if (event == ptcore::WalkEvent::kNone) return PT_E_HEADER;
  }
  *out = it;
  return PT_OK;
}

int pt_records_next(pt_records* it, pt_record* record) {
  if (it == nullptr || record == nullptr) return PT_E_ARGUMENT;
  if (it->ended) return PT_END;
  for (;;) {
    size_t used = 0;
    ptcore::WalkEvent event;
    ptcore::WalkRecord found;
    const int status = it->walk.Step(
        it->patch + it->next, it->length - it->next, &used, &event, &found);
    it->next += used;
    if (status != 0) return status;
    if (event == ptcore::WalkEvent::kRecord) {
      record->offset = found.offset;
      record->length = found.length;
      record->data = found.data;
      record->patch_offset = found.patch_offset;
      return PT_OK;
    }
    if (event == ptcore::WalkEvent::kNone) {
      const int end = it->walk.Finish();
      if (end != 0) return end;
      it->ended = true;
      return PT_END;
    }
    // kEnd: the trailer matched; only the end of the bytes may follow.
  }
}

int pt_records_info(const pt_records* it, pt_patch_info* info) {
  if (it == nullptr || info == nullptr) return PT_E_ARGUMENT;
  return ptcore::CopyPatchInfo(it->walk.identity(), info);
}

}  // extern "C"
