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
#include <memory>
#include <new>

#include <string>

#include "cli/json_object.h"
#include "cli/report.h"
#include "files/checked_patch.h"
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

// A run's blocks, had at its start before the patch is opened: a run short
// of memory fails there.
struct ListingMemory {
  alignas(64) uint8_t read_block[kReadBlockSize];
  alignas(64) char text_block[kTextBlockSize];
};

const char kHexDigits[] = "0123456789ABCDEF";
const char kMissingByteText[] = "FFFFFFFF ";  // what "%02X " makes of -1

// The listing's text, gathered in a block and written to standard output a
// block at a time.
class ListingText {
 public:
  ListingText(char* block, std::FILE* out) : text_block_(block), out_(out) {}

  // Room for one more line; false once writing has failed.
  bool MakeRoom() {
    if (kTextBlockSize - used_ < kMaxLineLength) Flush();
    return !failed_;
  }

  // Writes out what is gathered; false if any write so far failed.
  bool Flush() {
    if (used_ != 0 && !failed_ &&
        std::fwrite(text_block_, 1, used_, out_) != used_) {
      failed_ = true;
    }
    used_ = 0;
    return !failed_;
  }

  void Put(const char* text, size_t length) {
    std::memcpy(text_block_ + used_, text, length);
    used_ += length;
  }

  // "%08I64X": at least 8 digits, all 16 when the value needs them.
  void PutValue(uint64_t value) {
    int digits = 8;
    while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
    char* out = text_block_ + used_;
    for (int i = digits - 1; i >= 0; --i) {
      *out++ = kHexDigits[(value >> (4 * i)) & 0xF];
    }
    used_ += digits;
  }

  // "%02X " with a data byte.
  void PutByte(uint8_t byte) {
    char* out = text_block_ + used_;
    out[0] = kHexDigits[byte >> 4];
    out[1] = kHexDigits[byte & 0xF];
    out[2] = ' ';
    used_ += 3;
  }

 private:
  char* const text_block_;
  std::FILE* out_;
  size_t used_ = 0;
  bool failed_ = false;
};

void PutText(ListingText* text, const std::string& line) {
  text->MakeRoom();
  text->Put(line.data(), line.size());
}

// The signature and header of a checked patch, when the file begins with
// one, then the classic header. A checked patch's fields (as `judge` read
// them) are listed before the classic listing. False when the file ends
// inside the envelope.
bool ListHeaders(PatchReader* patch, const PatchJudge& judge, ListingText* text,
                 uint64_t* target_length) {
  uint8_t head[kEnvelopeHeaderSize];
  uint32_t count = patch->Take(head, kSignatureSize);
  if (HasCheckedSignature(head, count)) {
    count += patch->Take(head + count, kEnvelopeHeaderSize - count);
    if (count < kEnvelopeHeaderSize) return false;
    const EnvelopeHeader& e = judge.envelope();
    PutText(text, Format("Checked patch, version %u\n", unsigned{e.version}));
    PutText(text, Format("Base len = %08" PRIX64 ", crc32 = %08X\n",
                         e.base_length, static_cast<unsigned>(e.base_crc)));
    PutText(text, Format("Target len = %08" PRIX64 ", crc32 = %08X\n",
                         e.target_length, static_cast<unsigned>(e.target_crc)));
    patch->ReadHeader(target_length);
  } else {
    *target_length = MergeLowBytes(0, head, count);
  }
  return true;
}

// Reads the patch field by field, in file order, and lists it to `text`,
// damaged fields as they are. False when writing failed.
bool ListPatch(PatchReader* patch, const PatchJudge& judge, ListingText* text) {
  uint64_t target_length = 0;
  if (!ListHeaders(patch, judge, text, &target_length)) return text->Flush();
  static const char kHeaderWords[] = "Target file len = ";
  text->MakeRoom();
  text->Put(kHeaderWords, sizeof kHeaderWords - 1);
  text->PutValue(target_length);
  text->Put("\n", 1);
  for (;;) {
    if (!text->MakeRoom()) return false;
    uint8_t data[MaxRunLength];
    RecordFields record;
    patch->ReadRecord(data, &record);
    // An all-ones offset ends the listing, whether it was read whole, in
    // part, or not at all (the end of the records); in a checked patch it
    // is the trailer's end mark.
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

// The rest of the patch for the judge, as far as it can change the verdict
// or, for the summary, a checked patch's figures; then its verdict. False
// when a read failed (the reader says why).
bool JudgeRest(PatchReader* patch, PatchJudge* judge, bool figures) {
  const uint8_t* bytes = nullptr;
  while ((judge->WantsMore() || (figures && judge->checked())) &&
         patch->TakeBuffered(&bytes) != 0) {
  }
  if (patch->failed()) return false;
  judge->Finish();
  return true;
}

// The summary: one screen, whatever the patch's size.
std::string SummaryText(const PatchJudge& walk, const char* patch_name) {
  std::string text;
  const EnvelopeHeader& e = walk.envelope();
  if (walk.checked()) {
    text +=
        Format("Form:            checked, version %u\n", unsigned{e.version});
    text += Format("Base:            %" PRIu64 " bytes, crc32 %08X\n",
                   e.base_length, static_cast<unsigned>(e.base_crc));
    text += Format("Target:          %" PRIu64 " bytes, crc32 %08X\n",
                   e.target_length, static_cast<unsigned>(e.target_crc));
  } else {
    text += "Form:            classic (names no base)\n";
    text += Format("Target:          %" PRIu64 " bytes\n",
                   walk.classic_target_length());
  }
  text += Format("Records:         %" PRIu64 "\n", walk.records());
  text += Format("Bytes replaced:  %" PRIu64 "\n", walk.bytes_replaced());
  if (walk.checked()) {
    text += Format("Beyond the base: %" PRIu64 " bytes\n",
                   walk.bytes_beyond_base());
  }
  if (walk.records() != 0) {
    text += Format("First offset:    %" PRIu64 " (%08" PRIX64 ")\n",
                   walk.first_offset(), walk.first_offset());
    text += Format("Last offset:     %" PRIu64 " (%08" PRIX64 ")\n",
                   walk.last_offset(), walk.last_offset());
  }
  if (walk.sound()) {
    text += walk.checked() ? "Verdict:         sound, whole (trailer and "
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
JsonObject SummaryJson(const PatchJudge& walk, const char* patch_name,
                       bool read) {
  JsonObject json;
  json.Bool("ok", read && walk.sound());
  json.String("patch", patch_name);
  if (!read) return json;
  const EnvelopeHeader& e = walk.envelope();
  json.String("form", walk.checked() ? "checked" : "classic");
  if (walk.checked()) {
    json.Number("version", e.version);
    json.Number("base_length", e.base_length);
    json.Crc("base_crc32", e.base_crc);
    json.Number("target_length", e.target_length);
    json.Crc("target_crc32", e.target_crc);
  } else {
    json.Number("target_length", walk.classic_target_length());
  }
  json.Number("records", walk.records());
  json.Number("bytes_replaced", walk.bytes_replaced());
  if (walk.checked())
    json.Number("bytes_beyond_base", walk.bytes_beyond_base());
  if (walk.records() != 0) {
    json.Number("first_offset", walk.first_offset());
    json.Number("last_offset", walk.last_offset());
  }
  json.Bool("sound", walk.sound());
  if (!walk.sound()) json.String("fault", walk.Describe(patch_name));
  return json;
}

// --json: the object, whatever happened, with the failure's words.
int ListJson(Console* console, ListingMemory* memory, const char* patch_name,
             std::FILE* out) {
  PatchJudge walk(false);
  int status = 0;
  bool read = false;
  FileHandle patch_file;
  if (OpenInput(patch_name, &patch_file) == nullptr) {
    status = console->ReportSystemFailure("cannot open", patch_name);
  } else {
    PatchReader patch(patch_file.handle, memory->read_block, kReadBlockSize);
    patch.JudgeAll(&walk);
    read = JudgeRest(&patch, &walk, true);
    ReleaseInput(&patch_file);
    if (!read) {
      status = console->Report(
          SystemFailure("cannot read", patch_name, patch.error()));
    } else if (!walk.sound()) {
      status = console->Report(walk.Describe(patch_name));
    }
  }
  JsonObject json = SummaryJson(walk, patch_name, read);
  if (status != 0) json.String("message", console->LastReport());
  if (!PrintJson(console, out, json)) return 1;
  return status;
}

int List(Console* console, ListingMemory* memory, const char* patch_name,
         std::FILE* out, bool summary) {
  FileHandle patch_file;
  if (OpenInput(patch_name, &patch_file) == nullptr) {
    return console->ReportSystemFailure("cannot open", patch_name);
  }

  PatchReader patch(patch_file.handle, memory->read_block, kReadBlockSize);
  ListingText text(memory->text_block, out);
  PatchJudge walk(false);
  patch.JudgeAll(&walk);
  bool written = true;
  if (!summary) written = ListPatch(&patch, walk, &text);
  JudgeRest(&patch, &walk, summary);
  ReleaseInput(&patch_file);
  if (summary && !patch.failed()) {
    const std::string lines = SummaryText(walk, patch_name);
    written = std::fwrite(lines.data(), 1, lines.size(), out) == lines.size();
  }
  // The listing goes out in full before any message about it.
  if (!written || std::fflush(out) != 0 || std::ferror(out)) {
    return console->Report("cannot write the listing to standard output");
  }
  if (patch.failed()) {
    return console->Report(
        SystemFailure("cannot read", patch_name, patch.error()));
  }
  // What patchapply would refuse, in its words.
  if (!walk.sound()) return console->Report(walk.Describe(patch_name));
  return 0;
}

}  // namespace

int ListPatchFile(Console* console, const char* patch_name, std::FILE* out,
                  bool summary, bool json) {
  try {
    const std::unique_ptr<ListingMemory> memory(new ListingMemory);
    return json ? ListJson(console, memory.get(), patch_name, out)
                : List(console, memory.get(), patch_name, out, summary);
  } catch (const std::bad_alloc&) {
    return console->ReportOutOfMemory();
  }
}
