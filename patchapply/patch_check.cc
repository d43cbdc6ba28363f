// The checking pass of patchapply: the whole patch, before anything is
// opened for writing.
#include "patchapply/patch_check.h"

#include <cinttypes>
#include <string>

#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"
#include "patchlib/patch_reader.h"
#include "patchlib/patch_validation.h"
#include "patchlib/report.h"

int CheckPatch(HANDLE patch, const char* patch_name, uint8_t* buffer,
               uint32_t buffer_size, CheckedPatch* checked) {
  *checked = CheckedPatch();
  PatchReader reader(patch, buffer, buffer_size);
  reader.LimitAndSum(~static_cast<uint64_t>(0));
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
    uint8_t data[MaxRunLength];
    RecordFields record;
    reader.ReadRecord(data, &record);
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
  // Back to the start for the second pass.
  if (!MoveFilePosition(patch, 0, FILE_BEGIN)) {
    return ReportSystemFailure("cannot seek in", patch_name);
  }
  return 0;
}
