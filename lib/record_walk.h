// The record walk: the one place that reads a patch's bytes and decides
// whether they are sound. It takes the bytes in pieces of any size, tells
// the two forms apart, checks a checked patch's header and trailer, and
// hands out each record once its offset and length are known to be sound
// (whole, in order, inside the target). The applier, the record iterator
// and pt_peek_header all walk through it.
#ifndef PTCORE_RECORD_WALK_H_
#define PTCORE_RECORD_WALK_H_

#include <cstddef>
#include <cstdint>

#include "lib/patch_layout.h"

namespace ptcore {

// What the patch says about itself: the one struct of a checked patch's
// envelope facts for the library and the programs (the public
// pt_patch_info mirrors it). version and flags are a checked header's.
struct PatchIdentity {
  bool checked = false;
  uint64_t target_length = 0;
  uint64_t header_length = 0;
  uint64_t base_length = 0;
  uint32_t base_crc = 0;
  uint32_t target_crc = 0;
  uint16_t version = kEnvelopeVersion;
  uint16_t flags = 0;
};

// A checked patch's trailer, after its end mark.
struct EnvelopeTrailer {
  uint64_t classic_length = 0;
  uint32_t classic_crc = 0;
};

// The envelope's bytes, written only here: the signature and header
// (header_crc included) from `id`'s version, flags, lengths and CRCs, and
// the trailer (end mark and trailer_crc included).
void StoreEnvelopeHeader(const PatchIdentity& id,
                         uint8_t out[kEnvelopeHeaderSize]);
void StoreEnvelopeTrailer(const EnvelopeTrailer& trailer,
                          uint8_t out[kTrailerSize]);

// The header's fields from the 40 bytes that begin with the signature, into
// *id also when they are not sound; 0, PT_E_ENVELOPE (header_crc does not
// match) or PT_E_UNSUPPORTED (a version or flags this library does not
// know).
int ReadEnvelopeHeader(const uint8_t in[kEnvelopeHeaderSize],
                       PatchIdentity* id);

// The trailer's fields from its 24 bytes, into *trailer also when they are
// not sound; 0, or PT_E_TRAILER when no end mark begins them or
// trailer_crc does not match.
int ReadEnvelopeTrailer(const uint8_t in[kTrailerSize],
                        EnvelopeTrailer* trailer);

struct WalkRecord {
  uint64_t offset;
  uint32_t length;
  const uint8_t* data;  // in the bytes given, or in the walk's own buffer
  uint64_t patch_offset;
};

// Where a walk stopped at a fault, and what of the record at fault came.
struct WalkFault {
  int status = 0;
  uint64_t at = 0;                // the byte where the patch goes wrong
  uint64_t record_at = 0;         // where the record at fault begins
  uint64_t offset = 0;            // as read, missing high-order bytes as FF
  uint32_t length = 0;            // 0 until its length code came
  uint32_t fields_read = 0;       // of its 9 bytes of offset and length code
  uint64_t covered_to = 0;        // the end of the record before it
  const uint8_t* data = nullptr;  // its data bytes that came
  uint32_t data_read = 0;
};

enum class WalkEvent {
  kNone,    // the bytes ran out before anything was complete
  kHeader,  // identity() is known
  kRecord,  // a sound record
  kEnd,     // a checked patch's trailer came and matches
};

class RecordWalk {
 public:
  // A walk from the patch's first byte.
  void Start(bool require_checked);

  // A walk of a classic part alone, from its header on, which lies at
  // `position` in the file: a classic patch read without telling the forms
  // apart, or a checked patch's inner part once its envelope is known.
  void StartClassicPart(uint64_t position);

  // A walk of a classic part's records alone, from `position`, its header
  // (giving `target_length`) having been read by the caller.
  void StartRecords(uint64_t position, uint64_t target_length);

  // Takes bytes until one event is complete or the bytes run out: *used of
  // the n. Returns 0 and the event (and the record, for kRecord: its data
  // valid until the next call), or a PT_E_* code, which sticks.
  int Step(const uint8_t* bytes, size_t n, size_t* used, WalkEvent* event,
           WalkRecord* record);

  // The patch has ended here: 0 when it may end here, or why not.
  int Finish();

  const PatchIdentity& identity() const { return identity_; }
  bool has_header() const { return phase_ > kClassicHeader; }
  uint64_t position() const { return position_; }  // bytes taken

  // After PT_E_RANGE, PT_E_ORDER or PT_E_TRUNCATED: the record at fault,
  // where it begins and the fields that came (offset all ones and length 0
  // when they did not), and the end of the record before it.
  uint64_t record_at() const { return record_at_; }
  uint64_t record_offset() const { return offset_; }
  uint32_t record_length() const { return length_; }
  uint64_t covered_to() const { return covered_to_; }

  // After a fault (any PT_E_* code Step or Finish returned): where, and
  // the record at fault as far as it came. False while there is none.
  bool Fault(WalkFault* fault) const;

 private:
  enum Phase {
    kFirstBytes,      // 8 bytes: a classic header or the signature
    kEnvelopeHeader,  // the rest of a checked header
    kClassicHeader,   // inside a checked patch
    kOffset,
    kLengthCode,
    kData,
    kTrailer,  // after the end mark
    kDone,     // a checked patch's trailer has come
  };

  // Collects bytes of the current field into field_ until it holds `size`;
  // true once it does.
  bool Collect(const uint8_t* bytes, size_t n, size_t* used, uint32_t size);
  int Fail(int status) { return failure_ = status; }
  int TakeFirstBytes(WalkEvent* event);
  int TakeEnvelopeHeader();
  int TakeClassicHeader(const uint8_t* field, WalkEvent* event);
  // A record's offset and length: sound, or why not.
  int CheckRecord(uint64_t offset, uint32_t length) const;
  int TakeTrailer(WalkEvent* event);
  void SumClassic(const uint8_t* bytes, size_t n);

  Phase phase_ = kFirstBytes;
  int failure_ = 0;
  bool require_checked_ = false;
  PatchIdentity identity_;
  uint64_t position_ = 0;
  uint64_t covered_to_ = 0;  // end of the record before
  uint64_t classic_length_ = 0;
  uint32_t classic_crc_ = 0;
  // The record being read.
  uint64_t offset_ = kNoOffset;
  uint32_t length_ = 0;
  uint64_t record_at_ = 0;
  uint32_t field_fill_ = 0;
  uint8_t field_[kEnvelopeHeaderSize];
  uint8_t data_[kMaxRunLength];
};

}  // namespace ptcore

#endif  // PTCORE_RECORD_WALK_H_
