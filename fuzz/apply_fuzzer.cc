// patchapply on a base and any patch bytes, in either mode. The harness
// decides on its own whether the patch is sound (a whole header; whole
// records in increasing order, without overlap, inside the target) and the
// base long enough, and what the result must be. Accepted: status 0, the
// output (or the base, in place) is exactly that result, of the target's
// length, and the printed CRC is zlib's. Refused: status 1, one line on
// stderr, nothing on stdout, no output file, the base unchanged.
#include <zlib.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "patchapply/apply_patch.h"
#include "patchlib/file_access.h"

namespace {

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The target the patch makes of `base`; false when patchapply must refuse.
bool ExpectedResult(const uint8_t* patch, size_t size, const std::string& base,
                    std::string* result) {
  if (size < 8) return false;
  const uint64_t target_length = Load64(patch);
  uint64_t covered_to = 0;
  uint64_t base_needed = 0;
  size_t p = 8;
  while (p < size) {
    if (size - p < 9) return false;
    const uint64_t offset = Load64(patch + p);
    const uint64_t n = patch[p + 8] == 0 ? 256 : patch[p + 8];
    if (size - p - 9 < n) return false;
    if (offset > target_length || n > target_length - offset) return false;
    if (offset < covered_to) return false;
    if (offset > covered_to) base_needed = offset;
    covered_to = offset + n;
    p += 9 + n;
  }
  if (target_length > covered_to) base_needed = target_length;
  if (base.size() < base_needed) return false;
  // Bytes up to base_needed come from the base, the rest from records.
  result->assign(base, 0, target_length < base.size() ? target_length : base.size());
  result->resize(target_length, '\0');
  for (p = 8; p < size;) {
    const uint64_t offset = Load64(patch + p);
    const uint64_t n = patch[p + 8] == 0 ? 256 : patch[p + 8];
    result->replace(offset, n, reinterpret_cast<const char*>(patch + p + 9), n);
    p += 9 + n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base_path = ScratchPath("apply.base");
  static const std::string patch_path = ScratchPath("apply.pat");
  static const std::string output_path = ScratchPath("apply.out");
  if (size < 3) return 0;
  // Two bytes: the mode and the base's length (0 to 4 x 65536 - 1); the base
  // is a pattern of that length, the rest of the input is the patch.
  const bool in_place = data[0] & 1;
  const uint32_t base_length = static_cast<uint32_t>(data[0] >> 1) * 2048 + data[1];
  std::string base(base_length, '\0');
  for (uint32_t i = 0; i < base_length; ++i) base[i] = static_cast<char>(i * 7 + (i >> 8));
  const uint8_t* const patch = data + 2;
  const size_t patch_size = size - 2;
  WriteWholeFile(base_path, base);
  WriteWholeFile(patch_path, patch, patch_size);
  std::remove(output_path.c_str());

  CapturedOutput output;
  const int status =
      ApplyPatch(base_path.c_str(), patch_path.c_str(), in_place ? nullptr : output_path.c_str());
  output.Finish();
  FileAccessSettings.ReadAccess = GENERIC_READ;  // in place raises it for good

  std::string expected;
  const bool sound = ExpectedResult(patch, patch_size, base, &expected);
  std::string written;
  const bool have_output = ReadWholeFile(in_place ? base_path : output_path, &written);
  if (!sound) {
    FUZZ_CHECK(status == 1, "a patch to refuse gave status %d", status);
    FUZZ_CHECK(IsOneLine(output.err()), "stderr: %s", output.err().c_str());
    FUZZ_CHECK(output.out().empty(), "stdout: %s", output.out().c_str());
    if (in_place) {
      FUZZ_CHECK(written == base, "a refused patch changed the base");
    } else {
      FUZZ_CHECK(!have_output, "a refused patch left an output");
    }
    return 0;
  }
  FUZZ_CHECK(status == 0, "a sound patch gave status %d: %s", status, output.err().c_str());
  FUZZ_CHECK(output.err().empty(), "stderr: %s", output.err().c_str());
  FUZZ_CHECK(have_output && written.size() == expected.size(),
             "output of %zu bytes, target length %zu", written.size(), expected.size());
  FUZZ_CHECK(written == expected, "the output is not the target");
  if (patch_size > 8) {  // it holds records: the record loop ran
    char line[64];
    const uLong crc = crc32(crc32(0, nullptr, 0),
                            reinterpret_cast<const Bytef*>(written.data()), written.size());
    std::snprintf(line, sizeof line, "\rDone. Result crc32=%08lX   \n", crc);
    const std::string& out = output.out();
    FUZZ_CHECK(out.size() >= std::string(line).size() &&
                   out.compare(out.size() - std::string(line).size(), std::string::npos, line) == 0,
               "stdout ends: %s, CRC %08lX", out.c_str(), crc);
  } else {
    FUZZ_CHECK(output.out().empty(), "stdout for a header alone: %s", output.out().c_str());
  }
  return 0;
}
