/*
 * Checks a patch's header and then its records, one at a time, against a running state: the target
 * length, the end of the last accepted record and the first fault. AcceptHeader must come first,
 * since it sets the length that records are measured against; AcceptRecord then takes them in file
 * order. BaseNeeded and Describe read the state afterwards.
 */
#include "patchlib/patch_validation.h"

#include <cinttypes>

#include "patchlib/report.h"

const char kSwappedQuestion[] =
    "; was another file given in its place (BASE and PATCH swapped)?";

bool PatchValidation::Fail(uint64_t at, const std::string& detail,
                           bool not_a_patch) {
  // The first fault stays; detail must not be empty, because an empty fault_ means sound.
  if (fault_.empty()) {
    fault_at_ = at;
    fault_ = detail;
    not_a_patch_ = not_a_patch;
  }
  return false;
}

bool PatchValidation::AcceptHeader(uint32_t count, uint64_t target_length) {
  target_length_ = target_length;
  if (count < kHeaderSize) {
    return Fail(0, Format("the file ends at byte %" PRIu32
                          ", inside the %" PRIu32 "-byte header",
                          count, kHeaderSize));
  }
  return true;
}

bool PatchValidation::AcceptRecord(const RecordFields& record,
                                   uint64_t record_at, uint64_t position) {
  if (!fault_.empty()) return false;
  const bool first = first_record_;
  first_record_ = false;
  // Tested before the cut-short case, so a whole all-ones offset is named as out of range even
  // when no length code follows it.
  if (record.offset_count == kOffsetSize && record.offset == kNoOffset) {
    return Fail(record_at, Format("the record at offset %" PRIu64
                                  " reaches beyond the target length %" PRIu64,
                                  record.offset, target_length_));
  }
  if (!record.has_length_code || record.data_count < record.length) {
    return Fail(record_at, Format("the record is cut short by the end of "
                                  "the file at byte %" PRIu64,
                                  position));
  }
  const uint64_t offset = record.offset;
  const uint32_t n = record.length;
  // offset + n can overflow; T - offset cannot once offset <= T.
  if (offset > target_length_ || n > target_length_ - offset) {
    // A first record that starts inside the target but runs past it counts as damage, not as "not
    // a patch".
    return Fail(record_at,
                Format("the record at offset %" PRIu64 " (%" PRIu32
                       " bytes) reaches beyond the target length %" PRIu64,
                       offset, n, target_length_),
                first && offset > target_length_);
  }
  // Touching records pass: after offset 16 with 3 bytes covered_to_ is 19, so 19 is accepted and
  // 18 refused.
  if (offset < covered_to_) {
    return Fail(record_at,
                Format("the record at offset %" PRIu64
                       " overlaps or comes before the record before it, "
                       "which ends at offset %" PRIu64,
                       offset, covered_to_));
  }
  // The gap before this record must come from the base. Records 0+10 and 20+5 make base_needed_
  // 20; with a target length of 300 the tail past 25 is uncovered too, and BaseNeeded gives 300.
  if (offset > covered_to_) base_needed_ = offset;
  covered_to_ = offset + n;
  return true;
}

uint64_t PatchValidation::BaseNeeded() const {
  return target_length_ > covered_to_ ? target_length_ : base_needed_;
}

std::string PatchValidation::Describe(const char* patch_name) const {
  if (not_a_patch_) {
    // A file that is no patch at all: its first record, read from whatever
    // bytes it has, lies beyond the length its first bytes give.
    return Format("'%s' is not a patch: its first record (at byte %" PRIu64
                  ") lies beyond the target length %" PRIu64
                  " that its header gives%s",
                  patch_name, fault_at_, target_length_, kSwappedQuestion);
  }
  return Format("damaged patch '%s' at byte %" PRIu64 ": %s", patch_name,
                fault_at_, fault_.c_str());
}
