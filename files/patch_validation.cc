#include "files/patch_validation.h"

#include <cinttypes>
#include <cstring>

#include "files/crc32.h"
#include "files/failure_text.h"
#include "include/patchtools.h"
#include "lib/api_support.h"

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

std::string DescribeRecordFault(const char* patch_name, const pt_fault& fault,
                                uint64_t target_length, uint64_t part_start,
                                uint64_t end) {
  const uint64_t at = fault.record_start;
  const bool has_offset =
      fault.fields_read >= kOffsetSize && fault.offset != kNoOffset;
  // The walk judges a record by its offset and length before its data
  // come; a record whose data the file cuts short is reported as cut short
  // whatever else is wrong with it.
  if ((fault.code == PT_E_RANGE || fault.code == PT_E_ORDER) && has_offset &&
      end < at + kRecordOverhead + fault.length) {
    return Damaged(patch_name, at, CutShort(end));
  }
  switch (fault.code) {
    case PT_E_HEADER:
      return Damaged(patch_name, 0, HeaderCut(fault.patch_offset - part_start));
    case PT_E_TRUNCATED:
      return Damaged(patch_name, at, CutShort(fault.patch_offset));
    case PT_E_RANGE:
      if (!has_offset) {
        return Damaged(patch_name, at,
                       NoTargetReaches(kNoOffset, target_length));
      }
      if (fault.record_index == 0 && fault.offset > target_length) {
        return NotAPatch(patch_name, at, target_length);
      }
      return Damaged(
          patch_name, at,
          BeyondTarget(fault.offset, static_cast<uint32_t>(fault.length),
                       target_length));
    case PT_E_ORDER:
      return Damaged(patch_name, at, Overlaps(fault.offset, fault.covered_to));
    default:
      // A classic part's walk reports nothing else.
      return Damaged(patch_name, at, pt_strerror(fault.code));
  }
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
    if (status_ == 0 && event == ptcore::WalkEvent::kRecord) {
      if (record.offset > covered_to) base_needed_ = record.offset;
      if (records_ == 0) first_offset_ = record.offset;
      last_offset_ = record.offset;
      ++records_;
      bytes_replaced_ += record.length;
      const uint64_t end = record.offset + record.length;
      const uint64_t from =
          record.offset > base_length_ ? record.offset : base_length_;
      if (end > from) bytes_beyond_base_ += end - from;
    }
  }
  return status_ == 0;
}

bool ClassicPartCheck::Finish() {
  if (status_ == 0) status_ = walk_.Finish();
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

std::string ClassicPartCheck::Describe(const char* patch_name,
                                       uint64_t end) const {
  ptcore::WalkFault found;
  walk_.Fault(&found);
  pt_fault fault;
  ptcore::FillFault(found, records_, &fault);
  return DescribeRecordFault(patch_name, fault, target_length(), start_, end);
}

void PatchJudge::TakeHead(const uint8_t* bytes, size_t count, size_t* used) {
  // The signature's 8 bytes tell the form; a checked patch's 40 its
  // envelope header.
  const uint32_t want =
      head_count_ < kSignatureSize ? kSignatureSize : kEnvelopeHeaderSize;
  while (*used < count && head_count_ < want) {
    head_[head_count_++] = bytes[(*used)++];
  }
  if (head_count_ < want) return;
  if (want == kSignatureSize) {
    if (HasDamagedSignature(head_, head_count_)) {
      verdict_ = EnvelopeVerdict::kDamagedSignature;
      stage_ = kDone;
      return;
    }
    checked_ = HasCheckedSignature(head_, head_count_);
    if (!checked_) {
      StartPart();
      Feed(head_, head_count_);
      return;
    }
    TakeHead(bytes, count, used);
    return;
  }
  verdict_ = ParseEnvelopeHeader(head_, head_count_, &envelope_);
  // Behind a damaged header the classic part is still walked, for its
  // figures; the header's fault stays the verdict.
  StartPart();
}

void PatchJudge::StartPart() {
  stage_ = kPart;
  part_ = ClassicPartCheck(classic_start());
  if (checked_) part_.CountBeyond(envelope_.base_length);
  fed_ = classic_start();
}

void PatchJudge::Feed(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  if (checked_ || sum_classic_)
    part_crc_ = UpdateCrc32(bytes, count, part_crc_);
  part_.Accept(bytes, count);
  fed_ += count;
}

void PatchJudge::Accept(const uint8_t* bytes, size_t count) {
  size_t used = 0;
  if (stage_ == kHead) TakeHead(bytes, count, &used);
  if (stage_ != kPart || used == count) return;
  bytes += used;
  count -= used;
  if (!checked_) {
    Feed(bytes, count);
    return;
  }
  // All but the last 24 bytes so far go to the classic part.
  const size_t total = hold_count_ + count;
  if (total <= kEnvelopeTrailerSize) {
    std::memcpy(hold_ + hold_count_, bytes, count);
    hold_count_ = static_cast<uint32_t>(total);
    return;
  }
  const size_t release = total - kEnvelopeTrailerSize;
  const size_t from_hold = release < hold_count_ ? release : hold_count_;
  Feed(hold_, from_hold);
  Feed(bytes, release - from_hold);
  std::memmove(hold_, hold_ + from_hold, hold_count_ - from_hold);
  hold_count_ -= static_cast<uint32_t>(from_hold);
  const size_t kept = count - (release - from_hold);
  std::memcpy(hold_ + hold_count_, bytes + (release - from_hold), kept);
  hold_count_ += static_cast<uint32_t>(kept);
}

bool PatchJudge::WantsMore() const {
  if (stage_ == kDone || verdict_ != EnvelopeVerdict::kSound) return false;
  if (stage_ == kHead || checked_) return true;
  if (part_.sound()) return true;
  uint64_t record_end = 0;
  return part_.NeedsEnd(&record_end) && fed_ < record_end;
}

bool PatchJudge::Finish() {
  if (stage_ == kHead) {
    if (head_count_ >= kSignatureSize && checked_) {
      verdict_ = EnvelopeVerdict::kHeaderCut;
      ParseEnvelopeHeader(head_, head_count_, &envelope_);
    } else {
      // Fewer than 8 bytes: a classic header cut short.
      StartPart();
      Feed(head_, head_count_);
    }
  }
  if (stage_ == kPart) {
    stage_ = kDone;
    part_.Finish();
    part_length_ = fed_ - classic_start();
    if (checked_ && verdict_ == EnvelopeVerdict::kSound) {
      if (hold_count_ < kEnvelopeTrailerSize || part_length_ < kHeaderSize) {
        verdict_ = EnvelopeVerdict::kTrailerMissing;
      } else {
        EnvelopeTrailer trailer;
        verdict_ = ParseEnvelopeTrailer(hold_, &trailer);
        if (verdict_ == EnvelopeVerdict::kSound) {
          // The trailer's length and CRC, then the target length, before
          // the records: a damaged byte is likelier than a patchmake that
          // wrote unsound records.
          verdict_ = CheckClassicPart(
              envelope_, trailer, part_length_, part_crc_,
              part_.sound() ? part_.target_length() : envelope_.target_length);
        }
      }
    }
  }
  sound_ = verdict_ == EnvelopeVerdict::kSound && part_.sound();
  return sound_;
}

std::string PatchJudge::Describe(const char* patch_name) const {
  if (verdict_ != EnvelopeVerdict::kSound) {
    return Format("damaged patch '%s': %s", patch_name,
                  DescribeEnvelopeVerdict(verdict_));
  }
  return part_.Describe(patch_name, fed_);
}

uint64_t PatchJudge::classic_target_length() const {
  if (!checked_) return MergeLowBytes(0, head_, head_count_);
  return part_.target_length();
}

PatchLikeness ClassifyPatchStart(const uint8_t* bytes, size_t count,
                                 uint64_t file_length) {
  if (file_length == 0) return PatchLikeness::kEmpty;
  if (HasCheckedSignature(bytes, count)) return PatchLikeness::kChecked;
  if (HasDamagedSignature(bytes, count)) return PatchLikeness::kNotAPatch;
  ClassicPartCheck check(0);
  if (count == file_length) {
    check.Accept(bytes, count);
    return check.Finish() ? PatchLikeness::kClassic : PatchLikeness::kNotAPatch;
  }
  // Only the file's start: a record cut by the end of what was read, not
  // of the file, says nothing, its offset too (bytes 0xFF so far may be
  // the low bytes of any offset; the rest of it is still to come).
  if (!check.Accept(bytes, count)) {
    uint64_t record_end = 0;
    return check.NeedsEnd(&record_end) && record_end > count
               ? PatchLikeness::kClassic
               : PatchLikeness::kNotAPatch;
  }
  return PatchLikeness::kClassic;
}
