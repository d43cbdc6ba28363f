// The checking pass of patchapply: the whole patch, before anything is
// opened for writing.
#include "patchapply/patch_check.h"

#include <cinttypes>
#include <string>

#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"
#include "patchlib/patch_reader.h"
#include "patchlib/report.h"

uint32_t KeptPatchLimit = kDefaultKeptPatchLimit;

namespace {

int RejectDamagedPatch(const char* patch_name, uint64_t at,
                       const std::string& detail) {
  return ReportF("damaged patch '%s' at byte %" PRIu64 ": %s", patch_name, at,
                 detail.c_str());
}

}  // namespace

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
  // reads fill what is used.
  const uint32_t size = static_cast<uint32_t>(length) + 1;
  bytes->reset(new uint8_t[size]);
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
  const uint32_t header_count = reader.ReadHeader(&checked->target_length);
  if (reader.failed()) {
    return Report(SystemFailure("cannot read", patch_name, reader.error()));
  }
  if (header_count < kHeaderSize) {
    return RejectDamagedPatch(patch_name, 0,
                              Format("the file ends at byte %" PRIu32
                                     ", inside the %" PRIu32 "-byte header",
                                     header_count, kHeaderSize));
  }
  const uint64_t target_length = checked->target_length;
  uint64_t covered_to = 0;  // end of the previous record
  for (;;) {
    const uint64_t record_at = reader.position();
    uint8_t scratch[MaxRunLength];
    RecordFields record;
    reader.ReadRecordData(scratch, &record);
    if (reader.failed()) {
      return Report(SystemFailure("cannot read", patch_name, reader.error()));
    }
    if (record.offset_count == 0) break;  // records end where the file ends
    if (record.offset_count == kOffsetSize && record.offset == kNoOffset) {
      return RejectDamagedPatch(
          patch_name, record_at,
          Format("the record at offset %" PRIu64
                 " reaches beyond the target length %" PRIu64,
                 record.offset, target_length));
    }
    if (!record.has_length_code || record.data_count < record.length) {
      return RejectDamagedPatch(patch_name, record_at,
                                Format("the record is cut short by the end of "
                                       "the file at byte %" PRIu64,
                                       reader.position()));
    }
    const uint64_t offset = record.offset;
    const uint32_t n = record.length;
    // offset + n can overflow; T - offset cannot once offset <= T.
    if (offset > target_length || n > target_length - offset) {
      return RejectDamagedPatch(
          patch_name, record_at,
          Format("the record at offset %" PRIu64 " (%" PRIu32
                 " bytes) reaches beyond the target length %" PRIu64,
                 offset, n, target_length));
    }
    if (offset < covered_to) {
      return RejectDamagedPatch(
          patch_name, record_at,
          Format("the record at offset %" PRIu64
                 " overlaps or comes before the record before it, which "
                 "ends at offset %" PRIu64,
                 offset, covered_to));
    }
    if (offset > covered_to) checked->base_needed = offset;
    covered_to = offset + n;
  }
  if (target_length > covered_to) checked->base_needed = target_length;
  checked->length = reader.position();
  checked->checksum = reader.checksum();
  return 0;
}
