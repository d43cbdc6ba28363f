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

#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"
#include "patchlib/patch_reader.h"
#include "patchlib/patch_stream.h"
#include "patchlib/patch_validation.h"
#include "patchlib/report.h"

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

// Reads the patch field by field, in file order, and lists it; `validation`
// learns whether patchapply would take it. False when writing failed.
bool ListPatch(PatchReader* patch, ListingText* text,
               PatchValidation* validation) {
  uint64_t target_length = 0;
  const uint32_t header_count = patch->ReadHeader(&target_length);
  validation->AcceptHeader(header_count, target_length);
  static const char kHeaderWords[] = "Target file len = ";
  text->MakeRoom();
  text->Put(kHeaderWords, sizeof kHeaderWords - 1);
  text->PutValue(target_length);
  text->Put("\n", 1);

  for (;;) {
    if (!text->MakeRoom()) return false;
    uint8_t data[MaxRunLength];
    RecordFields record;
    const uint64_t record_at = patch->position();
    patch->ReadRecord(data, &record);
    if (record.offset_count != 0) {
      validation->AcceptRecord(record, record_at, patch->position());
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
  return text->Flush();
}

int List(const char* patch_name, std::FILE* out) {
  FileHandle patch_file;
  if (OpenInput(patch_name, &patch_file) == nullptr) {
    return ReportSystemFailure("cannot open", patch_name);
  }

  PatchReader patch(patch_file.handle, read_block, kReadBlockSize);
  ListingText text(out);
  PatchValidation validation;
  const bool written = ListPatch(&patch, &text, &validation);
  ReleaseInput(&patch_file);
  // The listing goes out in full before any message about it.
  if (!written || std::fflush(out) != 0 || std::ferror(out)) {
    return Report("cannot write the listing to standard output");
  }
  if (patch.failed()) {
    return Report(SystemFailure("cannot read", patch_name, patch.error()));
  }
  // What patchapply would refuse, in its words.
  if (!validation.sound()) return Report(validation.Describe(patch_name));
  return 0;
}

}  // namespace

int ListPatchFile(const char* patch_name, std::FILE* out, std::FILE* err) {
  SetProgramName("patchlist");
  SetReportStream(err);
  try {
    return List(patch_name, out);
  } catch (const std::bad_alloc&) {
    return ReportOutOfMemory();
  }
}
