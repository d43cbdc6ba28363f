// patchlist on any bytes: never crashes; a whole patch it lists parses back,
// from the text alone, to the records read straight from the bytes, with
// status 0 when patchapply would take it; any other end is status 1 with one
// line on stderr.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/checked_patch.h"
#include "fuzz/fuzz_support.h"
#include "patchlist/patch_listing.h"

namespace {

struct Record {
  uint64_t offset;
  std::string data;
  bool operator==(const Record& other) const {
    return offset == other.offset && data == other.data;
  }
};

// The records of a whole patch, read straight from its bytes: up to the end
// or an all-ones offset. False when the bytes end inside a field.
bool RecordsFromBytes(const uint8_t* data, size_t size, uint64_t* target_length,
                      std::vector<Record>* records) {
  if (size < 8) return false;
  *target_length = Load64(data);
  size_t p = 8;
  while (p < size) {
    if (size - p < 9) return size - p == 8 && Load64(data + p) == ~uint64_t{0};
    const uint64_t offset = Load64(data + p);
    if (offset == ~uint64_t{0}) return true;
    const size_t n = data[p + 8] == 0 ? 256 : data[p + 8];
    if (size - p - 9 < n) return false;
    records->push_back(
        {offset, std::string(reinterpret_cast<const char*>(data + p + 9), n)});
    p += 9 + n;
  }
  return true;
}

// Whether the records of a whole patch are what patchapply takes: each
// inside the target, in increasing order without overlap, and no all-ones
// offset among the bytes.
bool SoundRecords(size_t size, uint64_t target_length,
                  const std::vector<Record>& records) {
  size_t bytes = 8;
  uint64_t covered_to = 0;
  for (const Record& record : records) {
    const uint64_t n = record.data.size();
    if (record.offset > target_length || n > target_length - record.offset ||
        record.offset < covered_to) {
      return false;
    }
    covered_to = record.offset + n;
    bytes += 9 + n;
  }
  return bytes == size;  // otherwise an all-ones offset ended the records
}

// The records as the listing shows them. False when a line does not parse.
bool RecordsFromText(const std::string& text, uint64_t* target_length,
                     std::vector<Record>* records) {
  size_t line_start = 0;
  bool header = true;
  while (line_start < text.size()) {
    const size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) return false;
    const std::string line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (header) {
      char digits[17];
      int used = 0;
      if (std::sscanf(line.c_str(), "Target file len = %16[0-9A-F]%n", digits,
                      &used) != 1 ||
          static_cast<size_t>(used) != line.size() || std::strlen(digits) < 8) {
        return false;
      }
      *target_length = std::strtoull(digits, nullptr, 16);
      header = false;
      continue;
    }
    // "%08I64X: " then "%02X " per byte.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || colon < 8 || colon > 16) return false;
    Record record{std::strtoull(line.substr(0, colon).c_str(), nullptr, 16),
                  ""};
    const std::string bytes = line.substr(colon + 2);
    if (bytes.size() % 3 != 0) return false;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      if (bytes[i + 2] != ' ') return false;
      record.data.push_back(static_cast<char>(
          std::strtoul(bytes.substr(i, 2).c_str(), nullptr, 16)));
    }
    records->push_back(record);
  }
  return !header;
}

}  // namespace

// A checked patch: status 0 only for a whole envelope around a sound
// classic part, whose listing follows the envelope's three lines; any other
// end is status 1 with one line on stderr.
void CheckCheckedListing(const uint8_t* data, size_t size, int status,
                         const CapturedOutput& output) {
  if (status != 0) {
    FUZZ_CHECK(status == 1, "a checked patch gave status %d", status);
    FUZZ_CHECK(IsOneLine(output.err()), "stderr: %s", output.err().c_str());
    return;
  }
  FUZZ_CHECK(output.err().empty(), "stderr: %s", output.err().c_str());
  FUZZ_CHECK(size >= kSmallestCheckedPatch, "a checked patch of %zu bytes",
             size);
  const size_t classic_size = size - kEnvelopeHeaderSize - kEnvelopeTrailerSize;
  uint64_t length = 0;
  std::vector<Record> expected;
  FUZZ_CHECK(RecordsFromBytes(data + kEnvelopeHeaderSize, classic_size, &length,
                              &expected) &&
                 SoundRecords(classic_size, length, expected),
             "an unsound classic part was taken");
  std::string text = output.out();
  for (int line = 0; line < 3; ++line) {
    const size_t end = text.find('\n');
    FUZZ_CHECK(end != std::string::npos, "no envelope lines:\n%s",
               output.out().c_str());
    text.erase(0, end + 1);
  }
  uint64_t listed_length = 0;
  std::vector<Record> listed;
  FUZZ_CHECK(RecordsFromText(text, &listed_length, &listed) &&
                 listed_length == length && listed == expected,
             "the classic listing does not match:\n%s", output.out().c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string patch_path = ScratchPath("list.pat");
  WriteWholeFile(patch_path, data, size);

  CapturedOutput output;
  Console console("patchlist", output.err_stream());
  const int status =
      ListPatchFile(&console, patch_path.c_str(), output.out_stream());
  output.Finish();
  // The summary walks the same bytes through the library's record
  // iterator: sound exactly when the listing says so, and one line on
  // stderr otherwise.
  CapturedOutput summary;
  Console summary_console("patchlist", summary.err_stream());
  const int summary_status = ListPatchFile(&summary_console, patch_path.c_str(),
                                           summary.out_stream(), true);
  summary.Finish();
  FUZZ_CHECK(summary_status == status, "summary status %d, listing's %d: %s",
             summary_status, status, summary.err().c_str());
  FUZZ_CHECK(status == 0 ? summary.err().empty() : IsOneLine(summary.err()),
             "summary's stderr: %s", summary.err().c_str());
  if (HasCheckedSignature(data, size)) {
    CheckCheckedListing(data, size, status, output);
    return 0;
  }

  uint64_t length = 0;
  std::vector<Record> expected;
  const bool whole = RecordsFromBytes(data, size, &length, &expected);
  if (!whole) {
    FUZZ_CHECK(status == 1, "a patch cut short gave status %d", status);
    FUZZ_CHECK(IsOneLine(output.err()), "stderr: %s", output.err().c_str());
    FUZZ_CHECK(output.err().find("damaged patch") != std::string::npos ||
                   output.err().find("is not a patch") != std::string::npos,
               "stderr: %s", output.err().c_str());
    return 0;
  }
  // A whole patch is listed whole; it is also sound unless a record lies
  // beyond the target or out of order, an all-ones offset ends it, or its
  // first bytes are a damaged signature rather than a classic header.
  const bool sound =
      SoundRecords(size, length, expected) && !HasDamagedSignature(data, size);
  if (sound) {
    FUZZ_CHECK(status == 0, "a sound patch gave status %d: %s", status,
               output.err().c_str());
    FUZZ_CHECK(output.err().empty(), "stderr: %s", output.err().c_str());
  } else {
    FUZZ_CHECK(status == 1, "an unsound patch gave status %d", status);
    FUZZ_CHECK(IsOneLine(output.err()), "stderr: %s", output.err().c_str());
  }
  uint64_t listed_length = 0;
  std::vector<Record> listed;
  FUZZ_CHECK(RecordsFromText(output.out(), &listed_length, &listed),
             "the listing does not parse:\n%s", output.out().c_str());
  FUZZ_CHECK(listed_length == length, "header %" PRIx64 " listed as %" PRIx64,
             length, listed_length);
  FUZZ_CHECK(listed == expected,
             "%zu records listed as %zu, or with other bytes", expected.size(),
             listed.size());
  return 0;
}
