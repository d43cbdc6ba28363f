// patchmake on two inputs built from the fuzzer's bytes: the patch it makes
// keeps the properties of the format (records in increasing order, without
// overlap, inside the target, never across a multiple of 65536, first and
// last byte differing from the base, no 5 equal bytes inside) and turns the
// base back into the target byte for byte.
#include <zlib.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "patchmake/make_patch.h"

namespace {

constexpr uint64_t kBlock = 65536;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint32_t Take(int count) {  // little-endian, 0 once the bytes run out
    uint32_t v = 0;
    for (int i = 0; i < count && size_ > 0; ++i, ++data_, --size_)
      v |= uint32_t{*data_} << (8 * i);
    return v;
  }
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(data_), size_);
    size_ = 0;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Two ways to read the input. Raw: the bytes split in two at a chosen point.
// Edits: a base of up to 3 x 65536 + small bytes made from a seed, and a
// target made from it by edits (placed runs of a byte, a changed length), so
// that small inputs reach the block boundaries.
void BuildPair(const uint8_t* data, size_t size, std::string* target,
               std::string* base) {
  Bytes in(data, size);
  const uint32_t mode = in.Take(1);
  if (mode % 2 == 0) {
    const std::string rest = in.Rest();
    const size_t split = rest.empty() ? 0 : (mode / 2) * rest.size() / 127;
    *target = rest.substr(0, split);
    *base = rest.substr(split);
    return;
  }
  const uint32_t limit = 3 * kBlock + 300;
  const uint32_t base_length = in.Take(3) % limit;
  uint32_t target_length = in.Take(3) % limit;
  uint32_t seed = in.Take(1);
  base->resize(base_length);
  // Mostly repeating bytes, so that edits decide where records go.
  for (uint32_t i = 0; i < base_length; ++i) {
    (*base)[i] = static_cast<char>(seed & 1 ? (i * 131 + seed) >> 5 : seed);
  }
  *target = base->substr(0, target_length);
  if (target->size() < target_length) {
    target->resize(target_length, static_cast<char>(seed ^ 0x5A));
  }
  while (!in.empty() && target_length > 0) {
    const uint32_t at = in.Take(3) % target_length;
    const uint32_t run = in.Take(1) % 64 + 1;
    const char value = static_cast<char>(in.Take(1));
    for (uint32_t i = at; i < at + run && i < target_length; ++i)
      (*target)[i] = value;
  }
}

uint64_t Load64(const std::string& s, size_t p) {
  return ::Load64(reinterpret_cast<const uint8_t*>(s.data()) + p);
}

bool Differs(const std::string& target, const std::string& base, uint64_t x) {
  return x >= base.size() || target[x] != base[x];
}

void CheckPatch(const std::string& patch, const std::string& target,
                const std::string& base) {
  FUZZ_CHECK(patch.size() >= 8, "patch of %zu bytes", patch.size());
  FUZZ_CHECK(Load64(patch, 0) == target.size(),
             "header %" PRIu64 ", target %zu", Load64(patch, 0), target.size());
  std::string result = base.substr(0, target.size());
  result.resize(target.size(), '\0');
  std::string covered(target.size(), 0);
  uint64_t previous_end = 0;
  size_t p = 8;
  while (p < patch.size()) {
    FUZZ_CHECK(patch.size() - p >= 10, "a record cut short at byte %zu", p);
    const uint64_t offset = Load64(patch, p);
    const uint64_t n =
        patch[p + 8] == 0 ? 256 : static_cast<uint8_t>(patch[p + 8]);
    FUZZ_CHECK(patch.size() - p - 9 >= n, "record data cut short at byte %zu",
               p);
    FUZZ_CHECK(offset >= previous_end,
               "record at %" PRIu64 " overlaps or falls back", offset);
    FUZZ_CHECK(offset + n <= target.size(),
               "record at %" PRIu64 " beyond the target", offset);
    FUZZ_CHECK(offset / kBlock == (offset + n - 1) / kBlock,
               "record at %" PRIu64 " (%" PRIu64 " bytes) crosses a block",
               offset, n);
    FUZZ_CHECK(
        Differs(target, base, offset) && Differs(target, base, offset + n - 1),
        "record at %" PRIu64 " begins or ends with an equal byte", offset);
    uint64_t equal_run = 0;
    for (uint64_t x = offset; x < offset + n; ++x) {
      equal_run = Differs(target, base, x) ? 0 : equal_run + 1;
      FUZZ_CHECK(equal_run < 5, "5 equal bytes inside the record at %" PRIu64,
                 offset);
      FUZZ_CHECK(patch[p + 9 + (x - offset)] == target[x],
                 "record at %" PRIu64 " does not carry the target's bytes",
                 offset);
      result[x] = patch[p + 9 + (x - offset)];
      covered[x] = 1;
    }
    previous_end = offset + n;
    p += 9 + n;
  }
  for (uint64_t x = base.size(); x < target.size(); ++x) {
    FUZZ_CHECK(covered[x],
               "byte %" PRIu64 " behind the base's end is not covered", x);
  }
  FUZZ_CHECK(result == target,
             "the patch does not turn the base into the target");
}

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uInt>(bytes.size())));
}

uint32_t Load32(const std::string& s, size_t p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(s[p + static_cast<size_t>(i)]);
  }
  return value;
}

// The checked form of the same pair: the classic patch byte for byte inside
// an envelope whose fields are the files' lengths and zlib's CRC-32s.
void CheckCheckedPatch(const std::string& checked, const std::string& classic,
                       const std::string& target, const std::string& base) {
  FUZZ_CHECK(checked.size() == classic.size() + 64,
             "checked patch of %zu bytes around %zu", checked.size(),
             classic.size());
  FUZZ_CHECK(checked.compare(0, 8, "PTC\r\n\x1a\n\x8f") == 0, "signature");
  FUZZ_CHECK(checked.compare(40, classic.size(), classic) == 0,
             "the classic part is not the classic patch");
  FUZZ_CHECK(Load32(checked, 8) == 1, "version and flags");
  FUZZ_CHECK(Load32(checked, 12) == Crc32(base), "base_crc");
  FUZZ_CHECK(Load64(checked, 16) == base.size(), "base_length");
  FUZZ_CHECK(Load64(checked, 24) == target.size(), "target_length");
  FUZZ_CHECK(Load32(checked, 32) == Crc32(target), "target_crc");
  FUZZ_CHECK(Load32(checked, 36) == Crc32(checked.substr(0, 36)), "header_crc");
  const size_t trailer = checked.size() - 24;
  FUZZ_CHECK(Load64(checked, trailer) == ~uint64_t{0}, "end_mark");
  FUZZ_CHECK(Load64(checked, trailer + 8) == classic.size(), "classic_length");
  FUZZ_CHECK(Load32(checked, trailer + 16) == Crc32(classic), "classic_crc");
  FUZZ_CHECK(
      Load32(checked, trailer + 20) == Crc32(checked.substr(trailer, 20)),
      "trailer_crc");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string target_path = ScratchPath("make.target");
  static const std::string base_path = ScratchPath("make.base");
  static const std::string patch_path = ScratchPath("make.pat");
  std::string target;
  std::string base;
  BuildPair(data, size, &target, &base);
  WriteWholeFile(target_path, target);
  WriteWholeFile(base_path, base);

  CapturedOutput output;
  MakeOptions options;
  options.err = output.err_stream();
  Console console("patchmake", output.err_stream());
  const int status = MakePatch(&console, target_path.c_str(), base_path.c_str(),
                               patch_path.c_str(), options);
  output.Finish();
  FUZZ_CHECK(status == 0 && output.err().empty() && output.out().empty(),
             "status %d, stderr: %s", status, output.err().c_str());
  std::string patch;
  FUZZ_CHECK(ReadWholeFile(patch_path, &patch), "no patch");
  CheckPatch(patch, target, base);

  static const std::string checked_path = ScratchPath("make.ck");
  CapturedOutput checked_output;
  options.err = checked_output.err_stream();
  options.checked = true;
  Console checked_console("patchmake", checked_output.err_stream());
  const int checked_status =
      MakePatch(&checked_console, target_path.c_str(), base_path.c_str(),
                checked_path.c_str(), options);
  checked_output.Finish();
  FUZZ_CHECK(checked_status == 0 && checked_output.err().empty(),
             "--checked: status %d, stderr: %s", checked_status,
             checked_output.err().c_str());
  std::string checked;
  FUZZ_CHECK(ReadWholeFile(checked_path, &checked), "no checked patch");
  CheckCheckedPatch(checked, patch, target, base);
  return 0;
}
