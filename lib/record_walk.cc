#include "lib/record_walk.h"

#include <cstring>

#include "include/patchtools.h"
#include "lib/crc32.h"

namespace ptcore {

namespace {

// Field positions in the signature and header, and in the trailer.
constexpr size_t kVersionAt = 8;
constexpr size_t kFlagsAt = 10;
constexpr size_t kBaseCrcAt = 12;
constexpr size_t kBaseLengthAt = 16;
constexpr size_t kTargetLengthAt = 24;
constexpr size_t kTargetCrcAt = 32;
constexpr size_t kClassicLengthAt = 8;
constexpr size_t kClassicCrcAt = 16;

// Flag bits that version 1 knows: none.
constexpr uint16_t kKnownFlags = 0;

}  // namespace

void StoreEnvelopeHeader(const PatchIdentity& id,
                         uint8_t out[kEnvelopeHeaderSize]) {
  std::memcpy(out, kSignature, sizeof kSignature);
  StoreU16(id.version, out + kVersionAt);
  StoreU16(id.flags, out + kFlagsAt);
  StoreU32(id.base_crc, out + kBaseCrcAt);
  StoreU64(id.base_length, out + kBaseLengthAt);
  StoreU64(id.target_length, out + kTargetLengthAt);
  StoreU32(id.target_crc, out + kTargetCrcAt);
  StoreU32(UpdateCrc32(out, kEnvelopeHeaderSummed, 0),
           out + kEnvelopeHeaderSummed);
}

void StoreEnvelopeTrailer(const EnvelopeTrailer& trailer,
                          uint8_t out[kTrailerSize]) {
  StoreU64(kNoOffset, out);
  StoreU64(trailer.classic_length, out + kClassicLengthAt);
  StoreU32(trailer.classic_crc, out + kClassicCrcAt);
  StoreU32(UpdateCrc32(out, kTrailerSummed, 0), out + kTrailerSummed);
}

int ReadEnvelopeHeader(const uint8_t in[kEnvelopeHeaderSize],
                       PatchIdentity* id) {
  id->checked = true;
  id->version = LoadU16(in + kVersionAt);
  id->flags = LoadU16(in + kFlagsAt);
  id->base_crc = LoadU32(in + kBaseCrcAt);
  id->base_length = LoadU64(in + kBaseLengthAt);
  id->target_length = LoadU64(in + kTargetLengthAt);
  id->target_crc = LoadU32(in + kTargetCrcAt);
  if (LoadU32(in + kEnvelopeHeaderSummed) !=
      UpdateCrc32(in, kEnvelopeHeaderSummed, 0)) {
    return PT_E_ENVELOPE;
  }
  if (id->version != kEnvelopeVersion || (id->flags & ~kKnownFlags) != 0) {
    return PT_E_UNSUPPORTED;
  }
  return 0;
}

int ReadEnvelopeTrailer(const uint8_t in[kTrailerSize],
                        EnvelopeTrailer* trailer) {
  trailer->classic_length = LoadU64(in + kClassicLengthAt);
  trailer->classic_crc = LoadU32(in + kClassicCrcAt);
  if (LoadU64(in) != kNoOffset ||
      LoadU32(in + kTrailerSummed) != UpdateCrc32(in, kTrailerSummed, 0)) {
    return PT_E_TRAILER;
  }
  return 0;
}

void RecordWalk::Start(bool require_checked) {
  *this = RecordWalk();
  require_checked_ = require_checked;
}

void RecordWalk::StartClassicPart(uint64_t position) {
  *this = RecordWalk();
  phase_ = kClassicHeader;
  position_ = position;
}

void RecordWalk::StartRecords(uint64_t position, uint64_t target_length) {
  *this = RecordWalk();
  phase_ = kOffset;
  position_ = position;
  identity_.target_length = target_length;
  identity_.header_length = position;
}

bool RecordWalk::Collect(const uint8_t* bytes, size_t n, size_t* used,
                         uint32_t size) {
  size_t take = size - field_fill_;
  if (take > n - *used) take = n - *used;
  std::memcpy(field_ + field_fill_, bytes + *used, take);
  field_fill_ += static_cast<uint32_t>(take);
  *used += take;
  position_ += take;
  if (field_fill_ < size) return false;
  field_fill_ = 0;
  return true;
}

void RecordWalk::SumClassic(const uint8_t* bytes, size_t n) {
  if (!identity_.checked) return;
  classic_crc_ = UpdateCrc32(bytes, n, classic_crc_);
  classic_length_ += n;
}

int RecordWalk::TakeFirstBytes(WalkEvent* event) {
  if (std::memcmp(field_, kSignature, sizeof kSignature) == 0) {
    identity_.checked = true;
    field_fill_ = sizeof kSignature;  // the signature is under header_crc
    phase_ = kEnvelopeHeader;
    return 0;
  }
  // No classic patch is 2^63 bytes long, nor 2^48 with "PTC" for its first
  // bytes: these are a checked patch's signature, damaged in transfer (line
  // ends rewritten, the eighth bit cleared).
  if ((field_[7] & 0x80) ||
      (std::memcmp(field_, kSignature, 3) == 0 && (field_[6] | field_[7]))) {
    return Fail(PT_E_SIGNATURE);
  }
  if (require_checked_) return Fail(PT_E_NOT_CHECKED);
  return TakeClassicHeader(field_, event);
}

int RecordWalk::TakeEnvelopeHeader() {
  PatchIdentity read;
  const int status = ReadEnvelopeHeader(field_, &read);
  if (status != 0) return Fail(status);
  identity_ = read;
  phase_ = kClassicHeader;
  return 0;
}

int RecordWalk::TakeClassicHeader(const uint8_t* field, WalkEvent* event) {
  const uint64_t target_length = LoadU64(field);
  if (identity_.checked && target_length != identity_.target_length) {
    return Fail(PT_E_ENVELOPE);
  }
  SumClassic(field, kClassicHeaderSize);
  identity_.target_length = target_length;
  identity_.header_length = position_;
  phase_ = kOffset;
  *event = WalkEvent::kHeader;
  return 0;
}

int RecordWalk::CheckRecord(uint64_t offset, uint32_t length) const {
  const uint64_t target_length = identity_.target_length;
  // offset + length can overflow; target_length - offset cannot once
  // offset <= target_length.
  if (offset > target_length || length > target_length - offset) {
    return PT_E_RANGE;
  }
  if (offset < covered_to_) return PT_E_ORDER;
  return 0;
}

int RecordWalk::TakeTrailer(WalkEvent* event) {
  // field_ holds the trailer after its end mark.
  uint8_t bytes[kTrailerSize];
  StoreU64(kNoOffset, bytes);
  std::memcpy(bytes + kOffsetSize, field_, kTrailerSize - kOffsetSize);
  EnvelopeTrailer trailer;
  if (ReadEnvelopeTrailer(bytes, &trailer) != 0 ||
      trailer.classic_length != classic_length_ ||
      trailer.classic_crc != classic_crc_) {
    return Fail(PT_E_TRAILER);
  }
  phase_ = kDone;
  *event = WalkEvent::kEnd;
  return 0;
}

int RecordWalk::Step(const uint8_t* bytes, size_t n, size_t* used_out,
                     WalkEvent* event, WalkRecord* record) {
  *event = WalkEvent::kNone;
  size_t used = 0;
  int status = failure_;
  while (status == 0 && *event == WalkEvent::kNone && used < n) {
    switch (phase_) {
      case kFirstBytes:
        if (Collect(bytes, n, &used, sizeof kSignature)) {
          status = TakeFirstBytes(event);
        }
        break;
      case kEnvelopeHeader:
        if (Collect(bytes, n, &used, kEnvelopeHeaderSize)) {
          status = TakeEnvelopeHeader();
        }
        break;
      case kClassicHeader:
        if (Collect(bytes, n, &used, kClassicHeaderSize)) {
          status = TakeClassicHeader(field_, event);
        }
        break;
      case kOffset: {
        // The usual case: the whole record lies in the bytes given, and is
        // handed out where it lies.
        const size_t left = n - used;
        if (field_fill_ == 0 && left >= kRecordOverhead) {
          const uint8_t* const fields = bytes + used;
          const uint64_t offset = LoadU64(fields);
          const uint32_t length = DecodeLengthCode(fields[kOffsetSize]);
          if (offset != kNoOffset && left >= kRecordOverhead + length) {
            status = CheckRecord(offset, length);
            if (status != 0) {
              record_at_ = position_;
              offset_ = offset;
              length_ = length;
              break;
            }
            SumClassic(fields, kRecordOverhead + length);
            *record = {offset, length, fields + kRecordOverhead, position_};
            covered_to_ = offset + length;
            used += kRecordOverhead + length;
            position_ += kRecordOverhead + length;
            *event = WalkEvent::kRecord;
            break;
          }
        }
        if (field_fill_ == 0) {
          record_at_ = position_;
          offset_ = kNoOffset;
          length_ = 0;
        }
        if (!Collect(bytes, n, &used, kOffsetSize)) break;
        offset_ = LoadU64(field_);
        if (offset_ != kNoOffset) {
          SumClassic(field_, kOffsetSize);
          phase_ = kLengthCode;
        } else if (identity_.checked) {
          phase_ = kTrailer;  // the end mark
        } else {
          status = PT_E_RANGE;  // no target reaches it
        }
        break;
      }
      case kLengthCode:
        length_ = DecodeLengthCode(bytes[used]);
        status = CheckRecord(offset_, length_);
        if (status != 0) break;
        SumClassic(bytes + used, 1);
        ++used;
        ++position_;
        phase_ = kData;
        break;
      case kData: {
        size_t take = length_ - field_fill_;
        if (take > n - used) take = n - used;
        std::memcpy(data_ + field_fill_, bytes + used, take);
        SumClassic(bytes + used, take);
        field_fill_ += static_cast<uint32_t>(take);
        used += take;
        position_ += take;
        if (field_fill_ < length_) break;
        field_fill_ = 0;
        *record = {offset_, length_, data_, record_at_};
        covered_to_ = offset_ + length_;
        phase_ = kOffset;
        *event = WalkEvent::kRecord;
        break;
      }
      case kTrailer:
        if (Collect(bytes, n, &used, kTrailerSize - kOffsetSize)) {
          status = TakeTrailer(event);
        }
        break;
      case kDone:
        status = PT_E_TRAILING;
        break;
    }
  }
  *used_out = used;
  if (status != 0) return Fail(status);
  return 0;
}

int RecordWalk::Finish() {
  if (failure_ != 0) return failure_;
  switch (phase_) {
    case kFirstBytes:
    case kEnvelopeHeader:
    case kClassicHeader:
      return Fail(PT_E_HEADER);
    case kOffset:
      // A classic patch ends between records; a checked one at its trailer.
      if (field_fill_ == 0 && !identity_.checked) return 0;
      return Fail(PT_E_TRUNCATED);
    case kDone:
      return 0;
    default:
      return Fail(PT_E_TRUNCATED);
  }
}

bool RecordWalk::Fault(WalkFault* fault) const {
  if (failure_ == 0) return false;
  *fault = WalkFault();
  fault->status = failure_;
  fault->at = position_;
  fault->record_at = record_at_;
  fault->covered_to = covered_to_;
  fault->offset = offset_;
  fault->length = length_;
  switch (phase_) {
    case kOffset:
      if (offset_ != kNoOffset &&
          (failure_ == PT_E_RANGE || failure_ == PT_E_ORDER)) {
        // Judged by its fields, where it begins.
        fault->fields_read = kRecordOverhead;
        fault->at = record_at_;
      } else if (offset_ == kNoOffset && failure_ == PT_E_RANGE) {
        fault->fields_read = kOffsetSize;  // an all-ones offset, whole
        fault->at = record_at_;
      } else {
        // Cut before or inside the offset: its bytes that came, the rest
        // as FF.
        fault->record_at = position_ - field_fill_;
        fault->length = 0;
        uint64_t offset = kNoOffset;
        for (uint32_t i = 0; i < field_fill_; ++i) {
          offset &= ~(uint64_t{0xFF} << (8 * i));
          offset |= uint64_t{field_[i]} << (8 * i);
        }
        fault->offset = offset;
        fault->fields_read = field_fill_;
      }
      break;
    case kLengthCode:
      if (failure_ == PT_E_TRUNCATED) {
        fault->fields_read = kOffsetSize;
        fault->length = 0;
      } else {
        fault->fields_read = kRecordOverhead;
        fault->at = record_at_;
      }
      break;
    case kData:
      fault->fields_read = kRecordOverhead;
      fault->data = data_;
      fault->data_read = field_fill_;
      break;
    case kTrailer:
      fault->fields_read = kOffsetSize;  // the end mark
      break;
    default:
      // No record began: a signature, header, envelope or trailing fault.
      fault->record_at = position_;
      fault->offset = kNoOffset;
      fault->length = 0;
      break;
  }
  return true;
}

}  // namespace ptcore
