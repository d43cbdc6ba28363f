// An independent reading of a classic part, field by field through
// PatchReader, with the words patchapply gives each fault: the reference
// that the record walk's verdicts (ClassicPartCheck) are compared with.
#ifndef TESTS_UNIT_FIELD_BY_FIELD_CHECK_H_
#define TESTS_UNIT_FIELD_BY_FIELD_CHECK_H_

#include <cinttypes>
#include <cstdint>
#include <string>

#include "files/failure_text.h"
#include "files/patch_reader.h"
#include "files/patch_validation.h"

class FieldByFieldCheck {
 public:
  // After the header: `count` of its bytes came, giving `target_length`.
  // False when the patch ends inside it.
  bool AcceptHeader(uint32_t count, uint64_t target_length) {
    target_length_ = target_length;
    if (count < kHeaderSize) {
      return Fail(0, Format("the file ends at byte %" PRIu32
                            ", inside the %" PRIu32 "-byte header",
                            count, kHeaderSize));
    }
    return true;
  }

  // The record read at patch position `record_at` (offset_count != 0),
  // with the reader at `position` after it. False at the first fault.
  bool AcceptRecord(const RecordFields& record, uint64_t record_at,
                    uint64_t position) {
    if (!fault_.empty()) return false;
    const bool first = first_record_;
    first_record_ = false;
    const uint64_t offset = record.offset;
    const uint32_t n = record.length;
    const uint64_t t = target_length_;
    if (record.offset_count == kOffsetSize && offset == kNoOffset) {
      return Fail(record_at, Format("the record at offset %" PRIu64
                                    " reaches beyond the target length "
                                    "%" PRIu64,
                                    offset, t));
    }
    if (!record.has_length_code || record.data_count < n) {
      return Fail(record_at, Format("the record is cut short by the end of "
                                    "the file at byte %" PRIu64,
                                    position));
    }
    if (offset > t || n > t - offset) {
      not_a_patch_ = fault_.empty() && first && offset > t;
      return Fail(record_at, Format("the record at offset %" PRIu64 " (%" PRIu32
                                    " bytes) reaches beyond the target "
                                    "length %" PRIu64,
                                    offset, n, t));
    }
    if (offset < covered_to_) {
      return Fail(record_at, Format("the record at offset %" PRIu64
                                    " overlaps or comes before the record "
                                    "before it, which ends at offset "
                                    "%" PRIu64,
                                    offset, covered_to_));
    }
    if (offset > covered_to_) base_needed_ = offset;
    covered_to_ = offset + n;
    return true;
  }

  bool sound() const { return fault_.empty(); }

  std::string Describe(const char* patch_name) const {
    if (not_a_patch_) {
      return Format("'%s' is not a patch: its first record (at byte %" PRIu64
                    ") lies beyond the target length %" PRIu64
                    " that its header gives%s",
                    patch_name, fault_at_, target_length_, kSwappedQuestion);
    }
    return Format("damaged patch '%s' at byte %" PRIu64 ": %s", patch_name,
                  fault_at_, fault_.c_str());
  }

  uint64_t BaseNeeded() const {
    return target_length_ > covered_to_ ? target_length_ : base_needed_;
  }

 private:
  bool Fail(uint64_t at, const std::string& detail) {
    if (fault_.empty()) {
      fault_at_ = at;
      fault_ = detail;
    }
    return false;
  }

  uint64_t target_length_ = 0;
  uint64_t covered_to_ = 0;
  uint64_t base_needed_ = 0;
  bool first_record_ = true;
  uint64_t fault_at_ = 0;
  std::string fault_;
  bool not_a_patch_ = false;
};

#endif  // TESTS_UNIT_FIELD_BY_FIELD_CHECK_H_
