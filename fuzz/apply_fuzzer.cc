// patchapply on a base and any patch bytes, in either mode. The harness
// decides on its own whether the patch is sound (a whole header; whole
// records in increasing order, without overlap, inside the target) and the
// base long enough, and what the result must be. Accepted: status 0, the
// output (or the base, in place) is exactly that result, of the target's
// length, and the printed CRC is zlib's. Refused: status 1, one line on
// stderr, nothing on stdout, no output file, the base unchanged. A sound
// patch is then wrapped in a checked patch's envelope: for its base it
// gives the same result; naming another base, it is refused the same way.
#include <zlib.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "files/checked_patch.h"
#include "files/file_access.h"
#include "fuzz/fuzz_support.h"
#include "patchapply/apply_patch.h"

namespace {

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
  result->assign(base, 0,
                 target_length < base.size() ? target_length : base.size());
  result->resize(target_length, '\0');
  for (p = 8; p < size;) {
    const uint64_t offset = Load64(patch + p);
    const uint64_t n = patch[p + 8] == 0 ? 256 : patch[p + 8];
    result->replace(offset, n, reinterpret_cast<const char*>(patch + p + 9), n);
    p += 9 + n;
  }
  return true;
}

int16_t LoadSigned16(const std::string& s, size_t p) {
  return static_cast<int16_t>(static_cast<uint8_t>(s[p]) |
                              static_cast<uint8_t>(s[p + 1]) << 8);
}

void Append64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

// The description: the target length as a signed 16-bit distance from the
// base's length, then per record a signed 16-bit distance from the end of the
// record before, its length code and a first data byte. Distances wrap
// around as unsigned 64-bit offsets.
std::string PatchFromDescription(const std::string& description,
                                 uint64_t base_length) {
  if (description.size() < 2) return description;
  const int64_t length =
      static_cast<int64_t>(base_length) + LoadSigned16(description, 0);
  std::string patch;
  Append64(&patch, length < 0 ? 0 : static_cast<uint64_t>(length));
  uint64_t end = 0;
  for (size_t p = 2; p + 4 <= description.size(); p += 4) {
    const uint64_t offset =
        end + static_cast<uint64_t>(int64_t{LoadSigned16(description, p)});
    const uint8_t code = static_cast<uint8_t>(description[p + 2]);
    const uint32_t n = code == 0 ? 256 : code;
    Append64(&patch, offset);
    patch.push_back(static_cast<char>(code));
    for (uint32_t i = 0; i < n; ++i)
      patch.push_back(static_cast<char>(description[p + 3] + i));
    end = offset + n;
  }
  return patch;
}

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uInt>(bytes.size())));
}

// The classic patch in an envelope that names `base` (with its CRC-32
// changed by `base_crc_change`) and `target`.
std::string Checked(const std::string& classic, const std::string& base,
                    const std::string& target, uint32_t base_crc_change) {
  EnvelopeHeader header;
  header.base_length = base.size();
  header.base_crc = Crc32(base) ^ base_crc_change;
  header.target_length = target.size();
  header.target_crc = Crc32(target);
  EnvelopeTrailer trailer;
  trailer.classic_length = classic.size();
  trailer.classic_crc = Crc32(classic);
  uint8_t head[kEnvelopeHeaderSize];
  uint8_t tail[kEnvelopeTrailerSize];
  StoreEnvelopeHeader(header, head);
  StoreEnvelopeTrailer(trailer, tail);
  return std::string(reinterpret_cast<const char*>(head), sizeof head) +
         classic +
         std::string(reinterpret_cast<const char*>(tail), sizeof tail);
}

// A sound classic patch in an envelope: made of `base` exactly as the
// classic patch, or, where the envelope names another base, refused with
// nothing changed (unless the base already is the target: status 0 and a
// line that says so, in place with nothing written).
void CheckCheckedForm(const std::string& classic, const std::string& base,
                      const std::string& expected, bool in_place,
                      const std::string& base_path,
                      const std::string& patch_path,
                      const std::string& output_path) {
  for (const uint32_t change : {0u, 1u}) {
    WriteWholeFile(base_path, base);
    WriteWholeFile(patch_path, Checked(classic, base, expected, change));
    std::remove(output_path.c_str());
    CapturedOutput output;
    ApplyOptions options;
    options.out = output.out_stream();
    Console console("patchapply", output.err_stream());
    const int status =
        ApplyPatch(&console, base_path.c_str(), patch_path.c_str(),
                   in_place ? nullptr : output_path.c_str(), options);
    output.Finish();
    std::string written;
    const bool have_output =
        ReadWholeFile(in_place ? base_path : output_path, &written);
    const bool already = change != 0 && base == expected;
    if (change == 0 || already) {
      FUZZ_CHECK(status == 0, "checked form %u: status %d: %s", change, status,
                 output.err().c_str());
      FUZZ_CHECK(already ? IsOneLine(output.err()) : output.err().empty(),
                 "checked form %u: stderr: %s", change, output.err().c_str());
      FUZZ_CHECK(have_output && written == expected,
                 "checked form %u: the output is not the target", change);
      continue;
    }
    FUZZ_CHECK(status == 1, "checked form, another base: status %d", status);
    FUZZ_CHECK(IsOneLine(output.err()), "stderr: %s", output.err().c_str());
    if (in_place) {
      FUZZ_CHECK(written == base, "a refused checked patch changed the base");
    } else {
      FUZZ_CHECK(!have_output, "a refused checked patch left an output");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base_path = ScratchPath("apply.base");
  static const std::string patch_path = ScratchPath("apply.pat");
  static const std::string output_path = ScratchPath("apply.out");
  if (size < 3) return 0;
  // Two bytes: the mode and the base's length (0 to about 4 x 65536); the
  // base is a pattern of that length. The rest is the patch, either as it is
  // or as a description that puts records next to, into and past each other
  // with one-byte changes.
  const bool in_place = data[0] & 1;
  const bool described = data[0] & 2;
  const uint32_t base_length =
      static_cast<uint32_t>(data[0] >> 2) * 4096 + data[1];
  std::string base(base_length, '\0');
  for (uint32_t i = 0; i < base_length; ++i)
    base[i] = static_cast<char>(i * 7 + (i >> 8));
  std::string patch_bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  if (described) patch_bytes = PatchFromDescription(patch_bytes, base_length);
  const uint8_t* const patch =
      reinterpret_cast<const uint8_t*>(patch_bytes.data());
  const size_t patch_size = patch_bytes.size();
  WriteWholeFile(base_path, base);
  WriteWholeFile(patch_path, patch, patch_size);
  std::remove(output_path.c_str());

  CapturedOutput output;
  ApplyOptions options;
  options.out = output.out_stream();
  Console console("patchapply", output.err_stream());
  const int status =
      ApplyPatch(&console, base_path.c_str(), patch_path.c_str(),
                 in_place ? nullptr : output_path.c_str(), options);
  output.Finish();

  std::string expected;
  const bool sound = ExpectedResult(patch, patch_size, base, &expected);
  std::string written;
  const bool have_output =
      ReadWholeFile(in_place ? base_path : output_path, &written);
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
  FUZZ_CHECK(status == 0, "a sound patch gave status %d: %s", status,
             output.err().c_str());
  FUZZ_CHECK(output.err().empty(), "stderr: %s", output.err().c_str());
  FUZZ_CHECK(have_output && written.size() == expected.size(),
             "output of %zu bytes, target length %zu", written.size(),
             expected.size());
  FUZZ_CHECK(written == expected, "the output is not the target");
  if (patch_size > 8) {  // it holds records: the record loop ran
    char line[64];
    const uLong crc =
        crc32(crc32(0, nullptr, 0),
              reinterpret_cast<const Bytef*>(written.data()), written.size());
    std::snprintf(line, sizeof line, "\rDone. Result crc32=%08lX   \n", crc);
    const std::string& out = output.out();
    FUZZ_CHECK(out.size() >= std::string(line).size() &&
                   out.compare(out.size() - std::string(line).size(),
                               std::string::npos, line) == 0,
               "stdout ends: %s, CRC %08lX", out.c_str(), crc);
  } else {
    FUZZ_CHECK(output.out().empty(), "stdout for a header alone: %s",
               output.out().c_str());
  }
  CheckCheckedForm(patch_bytes, base, expected, in_place, base_path, patch_path,
                   output_path);
  return 0;
}
