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
// ones ends the listing. A patch that ends inside a field is listed that way
// and then reported as cut short, with status 1.
#include "patchlist/patch_listing.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "patchlib/file_access.h"
#include "patchlib/patch_format.h"

namespace {

const char kProgram[] = "patchlist";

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

// The patch as a stream of bytes. A failed read ends the stream like the end
// of the file does; failed() tells the two apart afterwards.
class PatchStream {
 public:
  explicit PatchStream(HANDLE handle) : handle_(handle) {}

  // Copies up to `want` bytes to `out`; fewer only where the stream ends.
  uint32_t Take(uint8_t* out, uint32_t want) {
    uint32_t done = 0;
    while (done < want) {
      if (next_ == end_ && !Refill()) break;
      uint32_t piece = end_ - next_;
      if (piece > want - done) piece = want - done;
      std::memcpy(out + done, read_block + next_, piece);
      next_ += piece;
      done += piece;
    }
    position_ += done;
    return done;
  }

  // Bytes delivered so far: where the stream ended, once it has.
  uint64_t position() const { return position_; }
  bool failed() const { return failed_; }
  DWORD error() const { return error_; }

 private:
  bool Refill() {
    if (ended_) return false;
    DWORD count = 0;
    if (!ReadFile(handle_, read_block, kReadBlockSize, &count, nullptr)) {
      error_ = GetLastError();
      failed_ = true;
      ended_ = true;  // the bytes that came before the failure still count
    }
    if (count < kReadBlockSize) ended_ = true;
    next_ = 0;
    end_ = count;
    return count != 0;
  }

  HANDLE handle_;
  uint32_t next_ = 0;
  uint32_t end_ = 0;
  uint64_t position_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  DWORD error_ = NO_ERROR;
};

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

// Where a listing stopped. `cut_short` names the field the patch ended in,
// or is null when the patch ended between records or at an all-ones offset.
struct ListingEnd {
  const char* cut_short = nullptr;
  bool write_failed = false;
};

// Reads the patch field by field, in file order, and lists it.
ListingEnd ListPatch(PatchStream* patch, ListingText* text) {
  ListingEnd end;
  uint8_t field[kOffsetSize];

  const uint32_t header_count = patch->Take(field, kHeaderSize);
  if (header_count < kHeaderSize) end.cut_short = "inside the header";
  static const char kHeaderWords[] = "Target file len = ";
  text->MakeRoom();
  text->Put(kHeaderWords, sizeof kHeaderWords - 1);
  text->PutValue(MergeLowBytes(0, field, header_count));
  text->Put("\n", 1);

  for (;;) {
    if (!text->MakeRoom()) {
      end.write_failed = true;
      return end;
    }
    const uint32_t offset_count = patch->Take(field, kOffsetSize);
    const uint64_t offset = MergeLowBytes(kNoOffset, field, offset_count);
    // An all-ones offset ends the listing, whether it was read whole, in
    // part, or not at all (the end of the records).
    if (offset == kNoOffset) {
      if (offset_count != 0 && offset_count < kOffsetSize) {
        end.cut_short = "inside a record's offset";
      }
      break;
    }
    text->PutValue(offset);
    text->Put(": ", 2);
    if (offset_count < kOffsetSize) {
      end.cut_short = "inside a record's offset";
      text->Put("\n", 1);
      break;
    }

    uint8_t code = 0;
    if (patch->Take(&code, 1) == 0) {
      end.cut_short = "after a record's offset";
      text->Put("\n", 1);
      break;
    }
    const uint32_t length = DecodeLengthCode(code);
    uint8_t data[MaxRunLength];
    const uint32_t data_count = patch->Take(data, length);
    for (uint32_t i = 0; i < data_count; ++i) text->PutByte(data[i]);
    for (uint32_t i = data_count; i < length; ++i) {
      text->Put(kMissingByteText, sizeof kMissingByteText - 1);
    }
    text->Put("\n", 1);
    if (data_count < length) {
      end.cut_short = "inside a record's data";
      break;
    }
  }
  if (!text->Flush()) end.write_failed = true;
  return end;
}

int FailWithSystemError(const char* what, const char* name, DWORD error) {
  std::fprintf(stderr, "%s: %s '%s': %s\n", kProgram, what, name,
               DescribeSystemError(error).c_str());
  return 1;
}

}  // namespace

int ListPatchFile(const char* patch_name, std::FILE* out) {
  FileHandle patch_file;
  if (!patch_file.OpenExisting(patch_name)) {
    return FailWithSystemError("cannot open", patch_name, GetLastError());
  }

  PatchStream patch(patch_file.handle);
  ListingText text(out);
  const ListingEnd end = ListPatch(&patch, &text);
  CloseHandle(patch_file.handle);
  // The listing goes out in full before any message about it.
  if (end.write_failed || std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(stderr, "%s: cannot write the listing to standard output\n",
                 kProgram);
    return 1;
  }
  if (patch.failed()) {
    return FailWithSystemError("cannot read", patch_name, patch.error());
  }
  if (end.cut_short != nullptr) {
    std::fprintf(stderr, "%s: '%s' is cut short at byte %" PRIu64 ", %s\n",
                 kProgram, patch_name, patch.position(), end.cut_short);
    return 1;
  }
  return 0;
}
