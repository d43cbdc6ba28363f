// The checking pass of patchapply: the whole patch, before anything is
// opened for writing.
#include "patchapply/patch_check.h"

#include <cinttypes>
#include <new>
#include <string>

#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"
#include "patchlib/patch_reader.h"
#include "patchlib/patch_validation.h"
#include "patchlib/report.h"

uint32_t KeptPatchLimit = kDefaultKeptPatchLimit;

bool KeepPatchBytes(HANDLE patch, std::unique_ptr<uint8_t[]>* bytes,
                    uint32_t* count) {
  bytes->reset();
  *count = 0;
  uint64_t length = 0;
  if (!QueryFileLength(patch, &length) || length > KeptPatchLimit) {
    return false;
  }
  // One byte more than the length: a patch that grows meanwhile is read
  // from the file instead, its limit found as it is read. Not zeroed: the
  // reads fill what is used. Where the memory cannot be had, the patch is
  // read twice, as a long one is.
  const uint32_t size = static_cast<uint32_t>(length) + 1;
  bytes->reset(new (std::nothrow) uint8_t[size]);
  if (*bytes == nullptr) return false;
  for (;;) {
    DWORD n = 0;
    if (*count == size ||
        !ReadFile(patch, bytes->get() + *count, size - *count, &n, nullptr)) {
      break;
    }
    *count += n;
    if (n == 0) return true;
  }
  bytes->reset();
  *count = 0;
  MoveFilePosition(patch, 0, FILE_BEGIN);
  return false;
}

int CheckPatch(PatchReader* reader_pointer, const char* patch_name,
               CheckedPatch* checked) {
  *checked = CheckedPatch();
  PatchReader& reader = *reader_pointer;
  PatchValidation validation;
  const uint32_t header_count = reader.ReadHeader(&checked->target_length);
  if (reader.failed()) {
    return Report(SystemFailure("cannot read", patch_name, reader.error()));
  }
  if (!validation.AcceptHeader(header_count, checked->target_length)) {
    return Report(validation.Describe(patch_name));
  }
  for (;;) {
    const uint64_t record_at = reader.position();
    uint8_t scratch[MaxRunLength];
    RecordFields record;
    reader.ReadRecordData(scratch, &record);
    if (reader.failed()) {
      return Report(SystemFailure("cannot read", patch_name, reader.error()));
    }
    if (record.offset_count == 0) break;  // records end where the file ends
    if (!validation.AcceptRecord(record, record_at, reader.position())) {
      return Report(validation.Describe(patch_name));
    }
  }
  checked->base_needed = validation.BaseNeeded();
  checked->length = reader.position();
  checked->checksum = reader.checksum();
  return 0;
}
