// What makes a patch sound on its own, without the base: a whole header,
// then whole records in increasing order without overlap, each inside the
// target. patchapply refuses a patch that is not, before anything is
// written; patchlist lists it and then says why with the same words.
#ifndef FILES_PATCH_VALIDATION_H_
#define FILES_PATCH_VALIDATION_H_

#include <cstdint>
#include <string>

#include "files/patch_reader.h"
#include "lib/record_walk.h"

// How Describe ends a "not a patch" message: a guess that a caller with
// better knowledge (the other operand is a patch) may replace.
extern const char kSwappedQuestion[];

class PatchValidation {
 public:
  // After the header: `count` of its bytes came, giving `target_length`.
  // False when the patch ends inside it.
  bool AcceptHeader(uint32_t count, uint64_t target_length);

  // The record read at patch position `record_at` (offset_count != 0),
  // with the reader at `position` after it. False at the first fault; once
  // false, it stays so.
  bool AcceptRecord(const RecordFields& record, uint64_t record_at,
                    uint64_t position);

  bool sound() const { return fault_.empty(); }

  // The message for the first fault, naming the patch:
  // "damaged patch '<name>' at byte N: ...", or, when the very first record
  // lies beyond the target, "'<name>' is not a patch: ..." with a hint that
  // another file was given in its place.
  std::string Describe(const char* patch_name) const;

  // Once every record is accepted: how long the base must be, up to the
  // end of the last stretch that no record covers.
  uint64_t BaseNeeded() const;

 private:
  bool Fail(uint64_t at, const std::string& detail, bool not_a_patch = false);

  uint64_t target_length_ = 0;
  uint64_t covered_to_ = 0;  // end of the previous record
  uint64_t base_needed_ = 0;
  bool first_record_ = true;
  uint64_t fault_at_ = 0;
  std::string fault_;
  bool not_a_patch_ = false;
};

// A record walk's fault (PT_E_HEADER, PT_E_TRUNCATED, PT_E_RANGE or
// PT_E_ORDER), with what the message names: in the words above.
struct WalkFault {
  int status = 0;
  uint64_t at = 0;              // where the record at fault begins
  uint64_t offset = kNoOffset;  // its offset, all ones when none came
  uint32_t length = 0;          // its length, 0 when none came
  uint64_t covered_to = 0;      // the end of the record before it
  uint64_t target_length = 0;
  uint64_t end = 0;           // where the bytes ended (PT_E_TRUNCATED),
                              // or how far they reach past the record
  uint64_t header_count = 0;  // PT_E_HEADER: header bytes that came
  bool first = false;         // no record came before it
};

std::string DescribeWalkFault(const char* patch_name, const WalkFault& fault);

// The same judgement over a classic part's bytes as they come, through the
// library's record walk; the walk's verdict put in the words above.
class ClassicPartCheck {
 public:
  // The classic part begins at file position `start`.
  explicit ClassicPartCheck(uint64_t start);

  // The next `count` bytes. False at the first fault; once false, it stays
  // so.
  bool Accept(const uint8_t* bytes, size_t count);

  // The bytes have ended (at a fault, or the part's end). False at a fault.
  bool Finish();

  // After a fault: whether its words depend on whether the record at fault
  // is whole, and up to which file position the part must reach for it.
  bool NeedsEnd(uint64_t* record_end) const;

  bool sound() const { return status_ == 0; }
  uint64_t target_length() const { return walk_.identity().target_length; }
  // Once sound and finished: as PatchValidation's.
  uint64_t BaseNeeded() const;
  // The records taken so far, and the target bytes that they carry.
  uint64_t records() const { return records_; }
  uint64_t bytes_replaced() const { return bytes_replaced_; }

  // The message for the first fault, `end` being the file position where
  // the part ended (or that it reached, see NeedsEnd).
  std::string Describe(const char* patch_name, uint64_t end) const;

 private:
  ptcore::RecordWalk walk_;
  uint64_t start_;
  int status_ = 0;
  bool any_record_ = false;
  bool first_at_fault_ = false;
  uint64_t base_needed_ = 0;
  uint64_t records_ = 0;
  uint64_t bytes_replaced_ = 0;
};

#endif  // FILES_PATCH_VALIDATION_H_
