// The listing: the target length, then one line per record with its offset
// and its data bytes, in upper-case hexadecimal.
//
//   Target file len = 0000012C
//   00000010: AA BB CC
//   000000FF: 7F
//
// Values print with at least 8 digits, more when they need them. The listing
// follows the fields exactly as they come, so a damaged patch still lists:
// header bytes that are missing read as 0, the missing high-order bytes of an
// offset as FF, a missing data byte prints as FFFFFFFF, and an offset of all
// ones ends the listing. A patch that ends inside a field is listed that way.
// After the listing, a patch that patchapply would refuse on its own (cut
// short, a record beyond the target or out of order) is reported with
// patchapply's message, with status 1.
#include "patchlist/patch_listing.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <string>

#include "cli/json_object.h"
#include "cli/report.h"
#include "files/checked_patch.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/patch_format.h"
#include "files/patch_reader.h"
#include "files/patch_stream.h"
#include "files/patch_validation.h"
#include "include/patchtools.h"

namespace {

// The patch is read in large blocks and the text is written in large blocks;
// the listing is the same as if each field were read on its own.
constexpr DWORD kReadBlockSize = 1u << 20;
constexpr size_t kTextBlockSize = 1u << 20;

// The longest record line: a 16-digit offset, ": ", 256 entries of
// "FFFFFFFF " (the widest entry) and the line end.
constexpr size_t kMaxLineLength = 16 + 2 + MaxRunLength * 9 + 1;
static_assert(kTextBlockSize >= kMaxLineLength,
              "a line must fit the text block");

uint8_t read_block[kReadBlockSize];
char text_block[kTextBlockSize];

const char kHexDigits[] = "0123456789ABCDEF";
const char kMissingByteText[] = "FFFFFFFF ";  // what "%02X " makes of -1

// The listing's text, gathered in text_block and written to standard output
// a block at a time.
class ListingText {
 public:
  explicit ListingText(std::FILE* out) : out_(out) {}

  // Room for one more line; false once writing has failed.
  bool MakeRoom() {
    if (kTextBlockSize - used_ < kMaxLineLength) Flush();
    return !failed_;
  }

  // Writes out what is gathered; false if any write so far failed.
  bool Flush() {
    if (used_ != 0 && !failed_ &&
        std::fwrite(text_block, 1, used_, out_) != used_) {
      failed_ = true;
    }
    used_ = 0;
    return !failed_;
  }

  void Put(const char* text, size_t length) {
    std::memcpy(text_block + used_, text, length);
    used_ += length;
  }

  // "%08I64X": at least 8 digits, all 16 when the value needs them.
  void PutValue(uint64_t value) {
    int digits = 8;
    while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
    char* out = text_block + used_;
    for (int i = digits - 1; i >= 0; --i) {
      *out++ = kHexDigits[(value >> (4 * i)) & 0xF];
    }
    used_ += digits;
  }

  // "%02X " with a data byte.
  void PutByte(uint8_t byte) {
    char* out = text_block + used_;
    out[0] = kHexDigits[byte >> 4];
    out[1] = kHexDigits[byte & 0xF];
    out[2] = ' ';
    used_ += 3;
  }

 private:
  std::FILE* out_;
  size_t used_ = 0;
  bool failed_ = false;
};

// What one walk over the patch found: its form and envelope, the records'
// figures, and whether patchapply would take it.
struct PatchWalk {
  bool checked = false;
  EnvelopeHeader envelope;
  EnvelopeVerdict envelope_verdict = EnvelopeVerdict::kSound;
  PatchValidation validation;
  uint64_t target_length = 0;
  uint32_t classic_crc = 0;  // over the classic part as far as it was read
  uint64_t records = 0;
  uint64_t bytes_replaced = 0;
  uint64_t bytes_beyond_base = 0;  // a checked patch's, behind base_length
  uint64_t first_offset = 0;
  uint64_t last_offset = 0;

  std::string record_fault;  // the summary's: a record walk's fault in words

  bool sound() const {
    return envelope_verdict == EnvelopeVerdict::kSound && validation.sound() &&
           record_fault.empty();
  }

  // The message for the first fault: the envelope's before the records',
  // a byte damaged in transit being the likelier cause.
  std::string Describe(const char* patch_name) const {
    if (envelope_verdict != EnvelopeVerdict::kSound) {
      return Format("damaged patch '%s': %s", patch_name,
                    DescribeEnvelopeVerdict(envelope_verdict));
    }
    if (!record_fault.empty()) return record_fault;
    return validation.Describe(patch_name);
  }

  void CountRecord(const RecordFields& record) {
    if (records == 0) first_offset = record.offset;
    ++records;
    last_offset = record.offset;
    bytes_replaced += record.length;
    if (!checked) return;
    const uint64_t end = record.offset + record.length;
    const uint64_t from = record.offset > envelope.base_length
                              ? record.offset
                              : envelope.base_length;
    if (end > from) bytes_beyond_base += end - from;
  }

  void SumRecord(const RecordFields& record, const uint8_t* data) {
    uint8_t fields[kRecordOverhead];
    StoreU64(record.offset, fields);
    fields[kOffsetSize] = EncodeLengthCode(record.length);
    classic_crc = UpdateCrc32(fields, sizeof fields, classic_crc);
    classic_crc = UpdateCrc32(data, record.data_count, classic_crc);
  }
};

void PutText(ListingText* text, const std::string& line) {
  text->MakeRoom();
  text->Put(line.data(), line.size());
}

// The signature and header of a checked patch, when the file begins with
// one, then the classic header. A checked patch's fields are listed before
// the classic listing. False when the file ends inside the envelope.
bool WalkHeaders(PatchReader* patch, ListingText* text, PatchWalk* walk,
                 uint32_t* header_count) {
  uint8_t head[kEnvelopeHeaderSize];
  uint32_t count = patch->Take(head, kSignatureSize);
  if (HasCheckedSignature(head, count)) {
    walk->checked = true;
    count += patch->Take(head + count, kEnvelopeHeaderSize - count);
    walk->envelope_verdict = ParseEnvelopeHeader(head, count, &walk->envelope);
    if (count < kEnvelopeHeaderSize) return false;
    const EnvelopeHeader& e = walk->envelope;
    PutText(text, Format("Checked patch, version %u\n", unsigned{e.version}));
    PutText(text, Format("Base len = %08" PRIX64 ", crc32 = %08X\n",
                         e.base_length, static_cast<unsigned>(e.base_crc)));
    PutText(text, Format("Target len = %08" PRIX64 ", crc32 = %08X\n",
                         e.target_length, static_cast<unsigned>(e.target_crc)));
    *header_count = patch->ReadHeader(&walk->target_length);
  } else {
    *header_count = count;
    walk->target_length = MergeLowBytes(0, head, count);
    // Listed as they are, but no patch: the library's rule.
    if (HasDamagedSignature(head, count)) {
      walk->envelope_verdict = EnvelopeVerdict::kDamagedSignature;
    }
  }
  uint8_t field[kHeaderSize];
  StoreU64(walk->target_length, field);
  walk->classic_crc = UpdateCrc32(field, *header_count, 0);
  walk->validation.AcceptHeader(*header_count, walk->target_length);
  return true;
}

// A checked patch's trailer, once the records have ended at its end mark
// at patch position `mark_at`: its fields, the classic part against them,
// and nothing behind it.
void WalkTrailer(PatchReader* patch, uint64_t mark_at, PatchWalk* walk) {
  if (walk->envelope_verdict != EnvelopeVerdict::kSound) return;
  uint8_t bytes[kEnvelopeTrailerSize];
  StoreU64(kNoOffset, bytes);
  const uint32_t taken =
      patch->Take(bytes + kOffsetSize, kEnvelopeTrailerSize - kOffsetSize);
  if (taken != kEnvelopeTrailerSize - kOffsetSize) {
    walk->envelope_verdict = IsStreamCut(bytes, kOffsetSize + taken)
                                 ? EnvelopeVerdict::kTrailerMissing
                                 : EnvelopeVerdict::kTrailerCut;
    return;
  }
  EnvelopeTrailer trailer;
  walk->envelope_verdict = ParseEnvelopeTrailer(bytes, &trailer);
  if (walk->envelope_verdict != EnvelopeVerdict::kSound) return;
  walk->envelope_verdict = CheckClassicPart(
      walk->envelope, trailer, mark_at - kEnvelopeHeaderSize, walk->classic_crc,
      walk->validation.sound() ? walk->target_length
                               : walk->envelope.target_length);
  if (walk->envelope_verdict != EnvelopeVerdict::kSound) return;
  uint8_t byte = 0;
  if (patch->Take(&byte, 1) != 0) {
    walk->envelope_verdict = EnvelopeVerdict::kBytesAfterTrailer;
  }
}

// Reads the patch field by field, in file order, and lists it to `text`,
// damaged fields as they are. False when writing failed.
bool WalkPatch(PatchReader* patch, ListingText* text, PatchWalk* walk) {
  uint32_t header_count = 0;
  if (!WalkHeaders(patch, text, walk, &header_count)) return text->Flush();
  static const char kHeaderWords[] = "Target file len = ";
  text->MakeRoom();
  text->Put(kHeaderWords, sizeof kHeaderWords - 1);
  text->PutValue(walk->target_length);
  text->Put("\n", 1);

  bool trailer_reached = false;
  for (;;) {
    if (!text->MakeRoom()) return false;
    uint8_t data[MaxRunLength];
    RecordFields record;
    const uint64_t record_at = patch->position();
    patch->ReadRecord(data, &record);
    // A checked patch's records end at the trailer's end mark: while they
    // are sound. Behind a damaged record (the offset that patchmake's
    // cut-off stream leaves, beyond any target) the all-ones bytes are
    // that cut, not a trailer, as patchapply reads them.
    if (walk->checked && walk->validation.sound() &&
        record.offset_count == kOffsetSize && record.offset == kNoOffset) {
      WalkTrailer(patch, record_at, walk);
      trailer_reached = true;
      break;
    }
    if (record.offset_count != 0) {
      const bool accepted =
          walk->validation.AcceptRecord(record, record_at, patch->position());
      if (accepted) {
        walk->CountRecord(record);
        walk->SumRecord(record, data);
      }
    }
    // An all-ones offset ends the listing, whether it was read whole, in
    // part, or not at all (the end of the records).
    if (record.offset == kNoOffset) break;
    text->PutValue(record.offset);
    text->Put(": ", 2);
    if (record.offset_count < kOffsetSize || !record.has_length_code) {
      text->Put("\n", 1);
      break;
    }
    for (uint32_t i = 0; i < record.data_count; ++i) text->PutByte(data[i]);
    for (uint32_t i = record.data_count; i < record.length; ++i) {
      text->Put(kMissingByteText, sizeof kMissingByteText - 1);
    }
    text->Put("\n", 1);
    if (record.data_count < record.length) break;
  }
  // A checked patch whose records ended before the end mark lacks it.
  if (walk->checked && walk->envelope_verdict == EnvelopeVerdict::kSound &&
      !trailer_reached) {
    walk->envelope_verdict = EnvelopeVerdict::kTrailerMissing;
  }
  return text->Flush();
}

// The bytes last read for the summary: the reader's current buffer, and
// the last kKeep bytes before it, by patch position. The fields that a
// message names (a record's offset and length code, a checked patch's end
// mark and trailer) lie within kKeep bytes before where a walk stops.
class RecentBytes {
 public:
  static constexpr uint32_t kKeep = 64;

  // The next buffer, which follows the one before.
  void Next(const uint8_t* bytes, uint32_t count) {
    uint8_t joined[2 * kKeep];
    const uint32_t from_buffer = count_ < kKeep ? count_ : kKeep;
    const uint32_t from_tail =
        tail_count_ < kKeep - from_buffer ? tail_count_ : kKeep - from_buffer;
    std::memcpy(joined, tail_ + tail_count_ - from_tail, from_tail);
    if (from_buffer != 0) {  // none before the first buffer
      std::memcpy(joined + from_tail, bytes_ + count_ - from_buffer,
                  from_buffer);
    }
    tail_count_ = from_tail + from_buffer;
    std::memcpy(tail_, joined, tail_count_);
    start_ += count_;
    bytes_ = bytes;
    count_ = count;
  }

  // Whether the byte at patch position `at` is held.
  bool Holds(uint64_t at) const {
    return at + tail_count_ >= start_ && at < end();
  }

  // The byte at `at`; 0 where it is not held.
  uint8_t At(uint64_t at) const {
    if (!Holds(at)) return 0;
    return at >= start_ ? bytes_[at - start_]
                        : tail_[tail_count_ - (start_ - at)];
  }

  // The held bytes from `from` to `to` into a CRC-32.
  uint32_t Sum(uint32_t crc, uint64_t from, uint64_t to) const {
    for (; from < to && from < start_; ++from) {
      const uint8_t byte = At(from);
      crc = UpdateCrc32(&byte, 1, crc);
    }
    if (from >= to) return crc;
    return UpdateCrc32(bytes_ + (from - start_), static_cast<size_t>(to - from),
                       crc);
  }

  const uint8_t* buffer() const { return bytes_; }
  uint64_t buffer_start() const { return start_; }
  uint64_t end() const { return start_ + count_; }

 private:
  uint8_t tail_[kKeep];
  uint32_t tail_count_ = 0;
  const uint8_t* bytes_ = nullptr;
  uint32_t count_ = 0;
  uint64_t start_ = 0;  // patch position of bytes_[0]
};

// Memory for the library's record iterators: over the patch and, behind a
// damaged envelope header, over its classic part.
alignas(16) uint8_t records_memory[2][1024];

// The summary's walk: the records through the library's iterator, given the
// patch a buffer at a time, up to the first fault, which is then put in the
// words of patchapply's checks. Behind a damaged envelope header the
// classic part is walked on its own, for its figures.
class SummaryWalk {
 public:
  SummaryWalk(PatchReader* patch, PatchWalk* walk, const char* patch_name)
      : patch_(patch), walk_(walk), patch_name_(patch_name) {}

  void Run() {
    Walk& all = walks_[0];
    Start(&all, 0);
    const int status = WalkRecords(&all);
    if (status == PT_E_READ) return;
    TakeHeaders();
    pt_patch_info info = {};
    info.struct_size = sizeof info;
    if (pt_records_info(all.it, &info) == PT_OK) {
      walk_->target_length = info.target_length;
    }
    if (status != PT_END) Judge(status);
  }

 private:
  // One iterator and where its bytes come from.
  struct Walk {
    pt_records* it = nullptr;
    uint64_t shift = 0;  // file position of the walk's first byte
    uint64_t given = 0;  // file position after the bytes given to it
    uint64_t records = 0;
    uint64_t records_end = 0;  // file position after its last record
    uint64_t covered_to = 0;
    uint64_t target_length = 0;
  };

  void Start(Walk* w, int which) {
    if (pt_records_start(records_memory[which], sizeof records_memory[which],
                         &w->it) != PT_OK) {
      throw std::bad_alloc();  // less than this library's iterator needs
    }
    w->shift = which == 0 ? 0 : kEnvelopeHeaderSize;
    w->given = w->shift;
  }

  // The form and the envelope header, from the first bytes.
  void TakeHeaders() {
    if (headers_taken_) return;
    headers_taken_ = true;
    walk_->checked = HasCheckedSignature(head_, head_count_);
    walk_->target_length = MergeLowBytes(0, head_, head_count_);
    if (walk_->checked) {
      walk_->envelope_verdict =
          ParseEnvelopeHeader(head_, head_count_, &walk_->envelope);
    }
  }

  // The bytes from file position `from` on: held ones, or the next buffer.
  // False at the patch's end or when a read fails.
  bool Piece(uint64_t from, const uint8_t** bytes, uint32_t* count) {
    if (from >= recent_.end()) {
      const uint32_t n = patch_->TakeBuffered(bytes);
      if (n == 0 || patch_->failed()) return false;
      recent_.Next(*bytes, n);
      for (uint32_t i = 0; head_count_ < sizeof head_ && i < n; ++i) {
        head_[head_count_++] = (*bytes)[i];
      }
      *count = n;
      return true;
    }
    if (!recent_.Holds(from)) return false;
    const uint64_t start = recent_.buffer_start();
    if (from >= start) {
      *bytes = recent_.buffer() + (from - start);
      *count = static_cast<uint32_t>(recent_.end() - from);
      return true;
    }
    // Held bytes before the buffer are copied out: at most kKeep.
    uint32_t n = 0;
    for (; from + n < start; ++n) carried_[n] = recent_.At(from + n);
    *bytes = carried_;
    *count = n;
    return true;
  }

  // Counts the records of `w` up to where it ends: PT_END, the fault, or
  // PT_E_READ when a read failed.
  int WalkRecords(Walk* w) {
    pt_record record;
    for (;;) {
      const int status = pt_records_next(w->it, &record);
      if (status == PT_OK) {
        TakeHeaders();
        Count(w, record);
        continue;
      }
      if (status != PT_MORE) return status;
      if (w == &walks_[1]) SumClassic(w->given - kOffsetSize);
      const uint8_t* bytes = nullptr;
      uint32_t count = 0;
      if (!Piece(w->given, &bytes, &count)) {
        if (patch_->failed()) return PT_E_READ;
        count = 0;
      }
      w->given += count;
      pt_records_give(w->it, bytes, count);
    }
  }

  void Count(Walk* w, const pt_record& record) {
    RecordFields fields;
    fields.offset_count = kOffsetSize;
    fields.offset = record.offset;
    fields.has_length_code = true;
    fields.length = static_cast<uint32_t>(record.length);
    fields.data_count = fields.length;
    walk_->CountRecord(fields);
    ++w->records;
    w->records_end =
        w->shift + record.patch_offset + kRecordOverhead + record.length;
    w->covered_to = record.offset + record.length;
  }

  // Where the record after the last one begins (the end mark, in a checked
  // patch), from the header's length when there was none.
  uint64_t RecordsEnd(const Walk& w) const {
    if (w.records != 0) return w.records_end;
    pt_patch_info info = {};
    info.struct_size = sizeof info;
    pt_records_info(w.it, &info);
    return w.shift + info.header_length;
  }

  // How far the file reaches towards `end` (reading on as needed).
  uint64_t Reach(uint64_t from, uint64_t end) {
    while (from < end) {
      const uint8_t* bytes = nullptr;
      uint32_t count = 0;
      if (!Piece(from, &bytes, &count)) return from;
      from += count;
    }
    return end;
  }

  // The `n` bytes at `at` into out, reading on as needed; false where the
  // file ends first.
  bool Copy(uint64_t at, uint8_t* out, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
      const uint8_t* bytes = nullptr;
      uint32_t count = 0;
      if (!Piece(at + done, &bytes, &count)) return false;
      if (count > n - done) count = n - done;
      std::memcpy(out + done, bytes, count);
      done += count;
    }
    return true;
  }

  // A checked patch's classic part, from byte 40 up to `to`, into
  // classic_crc_: summed as the classic part's walk goes, behind a hold of
  // 8 bytes that may turn out to be the end mark.
  void SumClassic(uint64_t to) {
    if (to <= summed_to_) return;
    classic_crc_ = recent_.Sum(classic_crc_, summed_to_, to);
    summed_to_ = to;
  }

  // A record fault of `w` in words.
  void RecordFault(Walk* w, int status, uint64_t target_length) {
    WalkFault fault;
    fault.status = status;
    fault.at = RecordsEnd(*w);
    fault.covered_to = w->covered_to;
    fault.target_length = target_length;
    fault.first = w->records == 0;
    fault.end = w->given;
    if (status == PT_E_RANGE || status == PT_E_ORDER) {
      uint8_t fields[kRecordOverhead];
      for (uint32_t i = 0; i < kRecordOverhead; ++i) {
        fields[i] = recent_.Holds(fault.at + i) ? recent_.At(fault.at + i) : 0;
      }
      fault.offset = LoadU64(fields);
      fault.length =
          fault.offset == kNoOffset ? 0 : DecodeLengthCode(fields[kOffsetSize]);
      fault.end = Reach(fault.at, fault.at + kRecordOverhead + fault.length);
    }
    walk_->record_fault = DescribeWalkFault(patch_name_, fault);
  }

  // Whether the `n` bytes at `at` are all ones (kStreamCutByte).
  bool AllOnesAt(uint64_t at, uint64_t n) const {
    for (uint64_t i = 0; i < n; ++i) {
      if (!recent_.Holds(at + i) || recent_.At(at + i) != kStreamCutByte) {
        return false;
      }
    }
    return true;
  }

  // Whether the 8 bytes at `at` are the end mark.
  bool EndMarkAt(uint64_t at) const { return AllOnesAt(at, kOffsetSize); }

  void Judge(int status);
  void JudgeClassicPart();

  PatchReader* patch_;
  PatchWalk* walk_;
  const char* patch_name_;
  RecentBytes recent_;
  Walk walks_[2];
  uint8_t head_[kEnvelopeHeaderSize + kHeaderSize];
  uint32_t head_count_ = 0;
  bool headers_taken_ = false;
  uint8_t carried_[RecentBytes::kKeep];
  uint64_t summed_to_ = kEnvelopeHeaderSize;
  uint32_t classic_crc_ = 0;
};

void SummaryWalk::Judge(int status) {
  Walk& all = walks_[0];
  EnvelopeVerdict& verdict = walk_->envelope_verdict;
  const uint64_t mark = status == PT_E_SIGNATURE || status == PT_E_HEADER ||
                                status == PT_E_ENVELOPE ||
                                status == PT_E_UNSUPPORTED
                            ? 0
                            : RecordsEnd(all);
  switch (status) {
    case PT_E_SIGNATURE:
      verdict = EnvelopeVerdict::kDamagedSignature;
      return;
    case PT_E_HEADER:
      if (!walk_->checked) {
        WalkFault fault;
        fault.status = PT_E_HEADER;
        fault.header_count = head_count_;
        walk_->record_fault = DescribeWalkFault(patch_name_, fault);
      } else if (verdict == EnvelopeVerdict::kSound) {
        // The file ends inside the classic header: no trailer either.
        verdict = EnvelopeVerdict::kTrailerMissing;
      }
      return;
    case PT_E_ENVELOPE:
    case PT_E_UNSUPPORTED:
      JudgeClassicPart();
      return;
    case PT_E_TRUNCATED:
      if (walk_->checked && all.given == mark) {
        verdict = EnvelopeVerdict::kTrailerMissing;
      } else if (walk_->checked && all.given - mark >= kOffsetSize &&
                 all.given - mark < kEnvelopeTrailerSize && EndMarkAt(mark)) {
        // Nothing but all ones to the end: a cut-off stream's end, no
        // trailer (as a whole trailer of them reads).
        verdict = AllOnesAt(mark, all.given - mark)
                      ? EnvelopeVerdict::kTrailerMissing
                      : EnvelopeVerdict::kTrailerCut;
      } else {
        RecordFault(&all, status, walk_->target_length);
      }
      return;
    case PT_E_TRAILER: {
      uint8_t bytes[kEnvelopeTrailerSize];
      for (uint32_t i = 0; i < kEnvelopeTrailerSize; ++i) {
        bytes[i] = recent_.At(mark + i);
      }
      EnvelopeTrailer trailer;
      verdict = ParseEnvelopeTrailer(bytes, &trailer);
      if (verdict != EnvelopeVerdict::kSound) return;
      verdict = trailer.classic_length != mark - kEnvelopeHeaderSize
                    ? EnvelopeVerdict::kClassicLength
                    : EnvelopeVerdict::kClassicCrc;
      return;
    }
    case PT_E_TRAILING:
      verdict = EnvelopeVerdict::kBytesAfterTrailer;
      return;
    default:
      RecordFault(&all, status, walk_->target_length);
      return;
  }
}

// Behind a damaged envelope header (or a classic header that differs from
// it), the classic part's records are still counted, up to the end mark or
// a fault; where the envelope header itself is sound, the trailer then
// decides, as patchapply's check does.
void SummaryWalk::JudgeClassicPart() {
  Walk& part = walks_[1];
  Start(&part, 1);
  const int status = WalkRecords(&part);
  if (status == PT_E_READ) return;
  pt_patch_info info = {};
  info.struct_size = sizeof info;
  if (pt_records_info(part.it, &info) == PT_OK) {
    part.target_length = info.target_length;
  }
  EnvelopeVerdict& verdict = walk_->envelope_verdict;
  if (verdict != EnvelopeVerdict::kSound) return;
  const uint64_t mark = RecordsEnd(part);
  if (status == PT_END) {
    verdict = EnvelopeVerdict::kTrailerMissing;
    return;
  }
  if (status != PT_E_RANGE || !EndMarkAt(mark)) {
    if (status == PT_E_SIGNATURE || status == PT_E_HEADER) {
      verdict = EnvelopeVerdict::kTargetLength;
      return;
    }
    RecordFault(&part, status, part.target_length);
    return;
  }
  SumClassic(mark);
  uint8_t bytes[kEnvelopeTrailerSize];
  if (!Copy(mark, bytes, kEnvelopeTrailerSize)) {
    if (!patch_->failed()) verdict = EnvelopeVerdict::kTrailerCut;
    return;
  }
  EnvelopeTrailer trailer;
  verdict = ParseEnvelopeTrailer(bytes, &trailer);
  if (verdict != EnvelopeVerdict::kSound) return;
  verdict =
      CheckClassicPart(walk_->envelope, trailer, mark - kEnvelopeHeaderSize,
                       classic_crc_, part.target_length);
}

// The summary: one screen, whatever the patch's size.
std::string SummaryText(const PatchWalk& walk, const char* patch_name) {
  std::string text;
  const EnvelopeHeader& e = walk.envelope;
  if (walk.checked) {
    text +=
        Format("Form:            checked, version %u\n", unsigned{e.version});
    text += Format("Base:            %" PRIu64 " bytes, crc32 %08X\n",
                   e.base_length, static_cast<unsigned>(e.base_crc));
    text += Format("Target:          %" PRIu64 " bytes, crc32 %08X\n",
                   e.target_length, static_cast<unsigned>(e.target_crc));
  } else {
    text += "Form:            classic (names no base)\n";
    text += Format("Target:          %" PRIu64 " bytes\n", walk.target_length);
  }
  text += Format("Records:         %" PRIu64 "\n", walk.records);
  text += Format("Bytes replaced:  %" PRIu64 "\n", walk.bytes_replaced);
  if (walk.checked) {
    text +=
        Format("Beyond the base: %" PRIu64 " bytes\n", walk.bytes_beyond_base);
  }
  if (walk.records != 0) {
    text += Format("First offset:    %" PRIu64 " (%08" PRIX64 ")\n",
                   walk.first_offset, walk.first_offset);
    text += Format("Last offset:     %" PRIu64 " (%08" PRIX64 ")\n",
                   walk.last_offset, walk.last_offset);
  }
  if (walk.sound()) {
    text += walk.checked ? "Verdict:         sound, whole (trailer and "
                           "CRC-32s match)\n"
                         : "Verdict:         sound\n";
  } else {
    text +=
        "Verdict:         " + EscapeControls(walk.Describe(patch_name)) + "\n";
  }
  return text;
}

// The summary's facts as one JSON object (docs/programs.md, "--json"),
// `read` telling whether the patch could be read to its end or first fault.
JsonObject SummaryJson(const PatchWalk& walk, const char* patch_name,
                       bool read) {
  JsonObject json;
  json.Bool("ok", read && walk.sound());
  json.String("patch", patch_name);
  if (!read) return json;
  const EnvelopeHeader& e = walk.envelope;
  json.String("form", walk.checked ? "checked" : "classic");
  if (walk.checked) {
    json.Number("version", e.version);
    json.Number("base_length", e.base_length);
    json.Crc("base_crc32", e.base_crc);
    json.Number("target_length", e.target_length);
    json.Crc("target_crc32", e.target_crc);
  } else {
    json.Number("target_length", walk.target_length);
  }
  json.Number("records", walk.records);
  json.Number("bytes_replaced", walk.bytes_replaced);
  if (walk.checked) json.Number("bytes_beyond_base", walk.bytes_beyond_base);
  if (walk.records != 0) {
    json.Number("first_offset", walk.first_offset);
    json.Number("last_offset", walk.last_offset);
  }
  json.Bool("sound", walk.sound());
  if (!walk.sound()) json.String("fault", walk.Describe(patch_name));
  return json;
}

// --json: the object, whatever happened, with the failure's words.
int ListJson(const char* patch_name, std::FILE* out) {
  PatchWalk walk;
  int status = 0;
  bool read = false;
  FileHandle patch_file;
  if (OpenInput(patch_name, &patch_file) == nullptr) {
    status = ReportSystemFailure("cannot open", patch_name);
  } else {
    PatchReader patch(patch_file.handle, read_block, kReadBlockSize);
    SummaryWalk summary_walk(&patch, &walk, patch_name);
    summary_walk.Run();
    ReleaseInput(&patch_file);
    read = !patch.failed();
    if (!read) {
      status = Report(SystemFailure("cannot read", patch_name, patch.error()));
    } else if (!walk.sound()) {
      status = Report(walk.Describe(patch_name));
    }
  }
  JsonObject json = SummaryJson(walk, patch_name, read);
  if (status != 0) json.String("message", LastReport());
  if (!PrintJson(out, json)) return 1;
  return status;
}

int List(const char* patch_name, std::FILE* out, bool summary) {
  FileHandle patch_file;
  if (OpenInput(patch_name, &patch_file) == nullptr) {
    return ReportSystemFailure("cannot open", patch_name);
  }

  PatchReader patch(patch_file.handle, read_block, kReadBlockSize);
  ListingText text(out);
  PatchWalk walk;
  bool written = true;
  if (summary) {
    SummaryWalk summary_walk(&patch, &walk, patch_name);
    summary_walk.Run();
  } else {
    written = WalkPatch(&patch, &text, &walk);
  }
  ReleaseInput(&patch_file);
  if (summary && !patch.failed()) {
    const std::string lines = SummaryText(walk, patch_name);
    written = std::fwrite(lines.data(), 1, lines.size(), out) == lines.size();
  }
  // The listing goes out in full before any message about it.
  if (!written || std::fflush(out) != 0 || std::ferror(out)) {
    return Report("cannot write the listing to standard output");
  }
  if (patch.failed()) {
    return Report(SystemFailure("cannot read", patch_name, patch.error()));
  }
  // What patchapply would refuse, in its words.
  if (!walk.sound()) return Report(walk.Describe(patch_name));
  return 0;
}

}  // namespace

int ListPatchFile(const char* patch_name, std::FILE* out, std::FILE* err,
                  bool summary, bool json) {
  SetProgramName("patchlist");
  SetReportStream(err);
  BuildCrc32Table();
  try {
    return json ? ListJson(patch_name, out) : List(patch_name, out, summary);
  } catch (const std::bad_alloc&) {
    return ReportOutOfMemory();
  }
}
