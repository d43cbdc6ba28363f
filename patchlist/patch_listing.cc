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

#include "cli/report.h"
#include "files/checked_patch.h"
#include "files/crc32.h"
#include "files/file_access.h"
#include "files/patch_format.h"
#include "files/patch_reader.h"
#include "files/patch_stream.h"
#include "files/patch_validation.h"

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

  bool sound() const {
    return envelope_verdict == EnvelopeVerdict::kSound && validation.sound();
  }

  // The message for the first fault: the envelope's before the records',
  // a byte damaged in transit being the likelier cause.
  std::string Describe(const char* patch_name) const {
    if (envelope_verdict != EnvelopeVerdict::kSound) {
      return Format("damaged patch '%s': %s", patch_name,
                    DescribeEnvelopeVerdict(envelope_verdict));
    }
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
  if (text == nullptr) return;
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
  if (patch->Take(bytes + kOffsetSize, kEnvelopeTrailerSize - kOffsetSize) !=
      kEnvelopeTrailerSize - kOffsetSize) {
    walk->envelope_verdict = EnvelopeVerdict::kTrailerCut;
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

// Reads the patch field by field, in file order, and lists it to `text`
// (or, when it is null, only counts what a summary shows, stopping at the
// first record that patchapply would refuse). False when writing failed.
bool WalkPatch(PatchReader* patch, ListingText* text, PatchWalk* walk) {
  uint32_t header_count = 0;
  if (!WalkHeaders(patch, text, walk, &header_count)) {
    return text == nullptr || text->Flush();
  }
  if (text != nullptr) {
    static const char kHeaderWords[] = "Target file len = ";
    text->MakeRoom();
    text->Put(kHeaderWords, sizeof kHeaderWords - 1);
    text->PutValue(walk->target_length);
    text->Put("\n", 1);
  }

  bool trailer_reached = false;
  bool stopped_at_fault = false;
  for (;;) {
    if (text != nullptr && !text->MakeRoom()) return false;
    uint8_t data[MaxRunLength];
    RecordFields record;
    const uint64_t record_at = patch->position();
    patch->ReadRecord(data, &record);
    // A checked patch's records end at the trailer's end mark.
    if (walk->checked && record.offset_count == kOffsetSize &&
        record.offset == kNoOffset) {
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
      } else if (text == nullptr) {
        stopped_at_fault = true;
        break;
      }
    }
    // An all-ones offset ends the listing, whether it was read whole, in
    // part, or not at all (the end of the records).
    if (record.offset == kNoOffset) break;
    if (text == nullptr) continue;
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
      !trailer_reached && !stopped_at_fault) {
    walk->envelope_verdict = EnvelopeVerdict::kTrailerMissing;
  }
  return text == nullptr || text->Flush();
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
    text += "Verdict:         " + walk.Describe(patch_name) + "\n";
  }
  return text;
}

int List(const char* patch_name, std::FILE* out, bool summary) {
  FileHandle patch_file;
  if (OpenInput(patch_name, &patch_file) == nullptr) {
    return ReportSystemFailure("cannot open", patch_name);
  }

  PatchReader patch(patch_file.handle, read_block, kReadBlockSize);
  ListingText text(out);
  PatchWalk walk;
  bool written = WalkPatch(&patch, summary ? nullptr : &text, &walk);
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
                  bool summary) {
  SetProgramName("patchlist");
  SetReportStream(err);
  BuildCrc32Table();
  try {
    return List(patch_name, out, summary);
  } catch (const std::bad_alloc&) {
    return ReportOutOfMemory();
  }
}
