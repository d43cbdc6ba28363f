// What makes a patch sound on its own, without the base: a whole header,
// then whole records in increasing order without overlap, each inside the
// target. patchapply refuses a patch that is not, before anything is
// written; patchlist lists it and then says why with the same words.
#ifndef FILES_PATCH_VALIDATION_H_
#define FILES_PATCH_VALIDATION_H_

#include <cstdint>
#include <string>

#include "files/checked_patch.h"
#include "files/patch_format.h"
#include "include/patchtools.h"
#include "lib/record_walk.h"

// How Describe ends a "not a patch" message: a guess that a caller with
// better knowledge (the other operand is a patch) may replace.
extern const char kSwappedQuestion[];

// The words for a record walk's fault (pt_records_fault) in a classic part
// that begins at file position `part_start` and whose header gave
// `target_length`, as patchapply's check and patchlist give them: `end` is
// where the part's bytes ended, or how far they reach past the record at
// fault (a record judged by its fields whose data are then cut short is
// named as cut short).
std::string DescribeRecordFault(const char* patch_name, const pt_fault& fault,
                                uint64_t target_length, uint64_t part_start,
                                uint64_t end);

// The judgement of a classic part's bytes as they come, through the
// library's record walk: the walk's verdict and where it stopped, put in
// patchapply's words.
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

  // While sound: where the record that the bytes so far end inside begins
  // (or, behind a whole record, a position at least 9 bytes before them).
  uint64_t pending_record_at() const { return walk_.record_at(); }

  bool sound() const { return status_ == 0; }
  uint64_t target_length() const { return walk_.identity().target_length; }
  // Once sound and finished: how long the base must be, up to the end of
  // the last stretch that no record covers.
  uint64_t BaseNeeded() const;
  // The records taken so far, and the target bytes that they carry.
  uint64_t records() const { return records_; }
  uint64_t bytes_replaced() const { return bytes_replaced_; }
  uint64_t first_offset() const { return first_offset_; }
  uint64_t last_offset() const { return last_offset_; }
  // With CountBeyond(base_length) before the bytes: the target bytes that
  // the records carry behind the base's end.
  void CountBeyond(uint64_t base_length) { base_length_ = base_length; }
  uint64_t bytes_beyond_base() const { return bytes_beyond_base_; }

  // The message for the first fault, `end` being the file position where
  // the part ended (or that it reached, see NeedsEnd).
  std::string Describe(const char* patch_name, uint64_t end) const;

 private:
  ptcore::RecordWalk walk_;
  uint64_t start_;
  int status_ = 0;
  uint64_t base_needed_ = 0;
  uint64_t records_ = 0;
  uint64_t bytes_replaced_ = 0;
  uint64_t first_offset_ = 0;
  uint64_t last_offset_ = 0;
  uint64_t base_length_ = kNoOffset;
  uint64_t bytes_beyond_base_ = 0;
};

// The one judgement of a whole patch file, both forms, as patchapply's
// check words it and patchlist repeats it: the bytes from the file's first
// on, in pieces of any size, then its end. The classic part goes through
// the library's record walk (ClassicPartCheck); a checked patch's envelope
// decides first, its trailer being the file's last 24 bytes, so that a
// byte damaged in transit is named as such rather than as the record it
// happens to spoil.
class PatchJudge {
 public:
  // `sum_classic`: also keep the CRC-32 of a classic patch's bytes (a
  // checked patch's classic part is always summed).
  explicit PatchJudge(bool sum_classic = true) : sum_classic_(sum_classic) {}

  // The next `count` bytes of the file.
  void Accept(const uint8_t* bytes, size_t count);

  // The file has ended. True when the patch is sound.
  bool Finish();

  // Whether more bytes can still change the verdict: false once a fault
  // is final before the file's end (a damaged signature or envelope
  // header; a classic patch's record fault, once the record at fault has
  // come whole or the bytes show it cut).
  bool WantsMore() const;

  // Once finished.
  bool sound() const { return sound_; }
  std::string Describe(const char* patch_name) const;

  // What the bytes say, as far as they came: the form, the envelope's
  // header (its fields once all 40 bytes came, whether or not they are
  // sound), and the classic part's figures up to its first fault.
  bool checked() const { return checked_; }
  const EnvelopeHeader& envelope() const { return envelope_; }
  // The target length of the classic header, missing bytes as 0.
  uint64_t classic_target_length() const;
  uint64_t base_needed() const { return part_.BaseNeeded(); }
  uint64_t records() const { return part_.records(); }
  uint64_t bytes_replaced() const { return part_.bytes_replaced(); }
  uint64_t first_offset() const { return part_.first_offset(); }
  uint64_t last_offset() const { return part_.last_offset(); }
  uint64_t bytes_beyond_base() const { return part_.bytes_beyond_base(); }
  // Where the classic part begins, how long it is and its CRC-32 (once
  // finished and sound), and a checked patch's trailer bytes.
  uint64_t classic_start() const { return checked_ ? kEnvelopeHeaderSize : 0; }
  uint64_t classic_length() const { return part_length_; }
  uint32_t classic_crc() const { return part_crc_; }
  const uint8_t* trailer() const { return hold_; }

 private:
  enum Stage { kHead, kPart, kDone };
  void TakeHead(const uint8_t* bytes, size_t count, size_t* used);
  void StartPart();
  void Feed(const uint8_t* bytes, size_t count);

  bool sum_classic_;
  Stage stage_ = kHead;
  bool checked_ = false;
  bool sound_ = false;
  // The first bytes: the signature and header, or a classic header.
  uint8_t head_[kEnvelopeHeaderSize];
  uint32_t head_count_ = 0;
  EnvelopeHeader envelope_;
  EnvelopeVerdict verdict_ = EnvelopeVerdict::kSound;
  // The classic part, and behind it, in a checked patch, its last 24 bytes
  // held back: the trailer, once the file ends.
  ClassicPartCheck part_{0};
  uint64_t part_length_ = 0;
  uint32_t part_crc_ = 0;
  uint8_t hold_[kEnvelopeTrailerSize] = {};
  uint32_t hold_count_ = 0;
  uint64_t fed_ = 0;  // file position after the bytes fed to part_
};

// What the first bytes of a file say it is, for the guesses about swapped
// operands and about what a name to be replaced holds: the judge's verdict
// on as much of the file as was read.
enum class PatchLikeness {
  kEmpty,      // no bytes at all
  kChecked,    // begins with the checked signature
  kClassic,    // a classic header and sound records as far as `count` goes
  kNotAPatch,  // anything else
};

// `bytes`: the first `count` bytes of a file of `file_length` bytes (all of
// them when count == file_length).
PatchLikeness ClassifyPatchStart(const uint8_t* bytes, size_t count,
                                 uint64_t file_length);

#endif  // FILES_PATCH_VALIDATION_H_
