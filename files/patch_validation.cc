#include "files/patch_validation.h"

#include <cinttypes>

#include "files/failure_text.h"
#include "include/patchtools.h"

const char kSwappedQuestion[] =
    "; was another file given in its place (BASE and PATCH swapped)?";

namespace {

// Every fault's words, for both checks.
std::string HeaderCut(uint64_t count) {
  return Format("the file ends at byte %" PRIu64 ", inside the %" PRIu32
                "-byte header",
                count, kHeaderSize);
}

std::string CutShort(uint64_t position) {
  return Format(
      "the record is cut short by the end of the file at byte "
      "%" PRIu64,
      position);
}

std::string NoTargetReaches(uint64_t offset, uint64_t target_length) {
  return Format("the record at offset %" PRIu64
                " reaches beyond the target length %" PRIu64,
                offset, target_length);
}

std::string BeyondTarget(uint64_t offset, uint32_t n, uint64_t target_length) {
  return Format("the record at offset %" PRIu64 " (%" PRIu32
                " bytes) reaches beyond the target length %" PRIu64,
                offset, n, target_length);
}

std::string Overlaps(uint64_t offset, uint64_t covered_to) {
  return Format("the record at offset %" PRIu64
                " overlaps or comes before the record before it, "
                "which ends at offset %" PRIu64,
                offset, covered_to);
}

std::string Damaged(const char* patch_name, uint64_t at,
                    const std::string& detail) {
  return Format("damaged patch '%s' at byte %" PRIu64 ": %s", patch_name, at,
                detail.c_str());
}

// A file that is no patch at all: its first record, read from whatever
// bytes it has, lies beyond the length its first bytes give.
std::string NotAPatch(const char* patch_name, uint64_t at,
                      uint64_t target_length) {
  return Format("'%s' is not a patch: its first record (at byte %" PRIu64
                ") lies beyond the target length %" PRIu64
                " that its header gives%s",
                patch_name, at, target_length, kSwappedQuestion);
}

}  // namespace

bool PatchValidation::Fail(uint64_t at, const std::string& detail,
                           bool not_a_patch) {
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
    return Fail(0, HeaderCut(count));
  }
  return true;
}

bool PatchValidation::AcceptRecord(const RecordFields& record,
                                   uint64_t record_at, uint64_t position) {
  if (!fault_.empty()) return false;
  const bool first = first_record_;
  first_record_ = false;
  if (record.offset_count == kOffsetSize && record.offset == kNoOffset) {
    return Fail(record_at, NoTargetReaches(record.offset, target_length_));
  }
  if (!record.has_length_code || record.data_count < record.length) {
    return Fail(record_at, CutShort(position));
  }
  const uint64_t offset = record.offset;
  const uint32_t n = record.length;
  // offset + n can overflow; T - offset cannot once offset <= T.
  if (offset > target_length_ || n > target_length_ - offset) {
    return Fail(record_at, BeyondTarget(offset, n, target_length_),
                first && offset > target_length_);
  }
  if (offset < covered_to_) {
    return Fail(record_at, Overlaps(offset, covered_to_));
  }
  if (offset > covered_to_) base_needed_ = offset;
  covered_to_ = offset + n;
  return true;
}

uint64_t PatchValidation::BaseNeeded() const {
  return target_length_ > covered_to_ ? target_length_ : base_needed_;
}

std::string PatchValidation::Describe(const char* patch_name) const {
  if (not_a_patch_) return NotAPatch(patch_name, fault_at_, target_length_);
  return Damaged(patch_name, fault_at_, fault_);
}

ClassicPartCheck::ClassicPartCheck(uint64_t start) : start_(start) {
  walk_.StartClassicPart(start);
}

bool ClassicPartCheck::Accept(const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (status_ == 0 && done < count) {
    // The end of the record before, before the walk moves past the next.
    const uint64_t covered_to = walk_.covered_to();
    size_t used = 0;
    ptcore::WalkEvent event;
    ptcore::WalkRecord record;
    status_ = walk_.Step(bytes + done, count - done, &used, &event, &record);
    done += used;
    if (status_ != 0) {
      first_at_fault_ = !any_record_;
    } else if (event == ptcore::WalkEvent::kRecord) {
      if (record.offset > covered_to) base_needed_ = record.offset;
      any_record_ = true;
      ++records_;
      bytes_replaced_ += record.length;
    }
  }
  return status_ == 0;
}

bool ClassicPartCheck::Finish() {
  if (status_ == 0) {
    status_ = walk_.Finish();
    if (status_ != 0) first_at_fault_ = !any_record_;
  }
  return status_ == 0;
}

bool ClassicPartCheck::NeedsEnd(uint64_t* record_end) const {
  // As DescribeWalkFault, which reports a record cut short first.
  if ((status_ != PT_E_RANGE && status_ != PT_E_ORDER) ||
      walk_.record_offset() == kNoOffset) {
    return false;
  }
  *record_end = walk_.record_at() + kRecordOverhead + walk_.record_length();
  return true;
}

uint64_t ClassicPartCheck::BaseNeeded() const {
  const uint64_t target = target_length();
  return target > walk_.covered_to() ? target : base_needed_;
}

std::string DescribeWalkFault(const char* patch_name, const WalkFault& fault) {
  const uint64_t at = fault.at;
  // The walk judges a record by its offset and length before its data
  // come; a record whose data the file cuts short is reported as cut short
  // whatever else is wrong with it.
  if ((fault.status == PT_E_RANGE || fault.status == PT_E_ORDER) &&
      fault.offset != kNoOffset &&
      fault.end < at + kRecordOverhead + fault.length) {
    return Damaged(patch_name, at, CutShort(fault.end));
  }
  switch (fault.status) {
    case PT_E_HEADER:
      return Damaged(patch_name, 0, HeaderCut(fault.header_count));
    case PT_E_TRUNCATED:
      return Damaged(patch_name, at, CutShort(fault.end));
    case PT_E_RANGE:
      if (fault.offset == kNoOffset) {
        return Damaged(patch_name, at,
                       NoTargetReaches(fault.offset, fault.target_length));
      }
      if (fault.first && fault.offset > fault.target_length) {
        return NotAPatch(patch_name, at, fault.target_length);
      }
      return Damaged(
          patch_name, at,
          BeyondTarget(fault.offset, fault.length, fault.target_length));
    case PT_E_ORDER:
      return Damaged(patch_name, at, Overlaps(fault.offset, fault.covered_to));
    default:
      // A classic part's walk reports nothing else.
      return Damaged(patch_name, at, pt_strerror(fault.status));
  }
}

std::string ClassicPartCheck::Describe(const char* patch_name,
                                       uint64_t end) const {
  WalkFault fault;
  fault.status = status_;
  fault.at = walk_.record_at();
  fault.offset = walk_.record_offset();
  fault.length = walk_.record_length();
  fault.covered_to = walk_.covered_to();
  fault.target_length = target_length();
  fault.end = status_ == PT_E_TRUNCATED ? walk_.position() : end;
  fault.header_count = walk_.position() - start_;
  fault.first = first_at_fault_;
  return DescribeWalkFault(patch_name, fault);
}
