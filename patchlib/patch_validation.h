// What makes a patch sound on its own, without the base: a whole header,
// then whole records in increasing order without overlap, each inside the
// target. patchapply refuses a patch that is not, before anything is
// written; patchlist lists it and then says why with the same words.
#ifndef PATCHLIB_PATCH_VALIDATION_H_
#define PATCHLIB_PATCH_VALIDATION_H_

#include <cstdint>
#include <string>

#include "patchlib/patch_reader.h"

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

#endif  // PATCHLIB_PATCH_VALIDATION_H_
