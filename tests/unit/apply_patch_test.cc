// patchapply's core in-process on patches of many small records, both when
// the patch is kept in memory and when it is read from the file twice: the
// target's bytes in both modes, and zlib's CRC-32 in the result line.
#include "patchapply/apply_patch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "filecalls/file_calls.h"
#include "filecalls/patch_check.h"
#include "files/checked_patch.h"
#include "tests/unit/independent_crc32.h"
#include "tests/unit/temp_dir.h"

namespace {

constexpr uint64_t kChunk = 1 << 20;  // the application's chunk

struct Span {
  uint64_t offset;
  uint32_t length;
};

// Records of `length` bytes at every `step`-th byte from `start`.
std::vector<Span> Every(uint64_t step, uint64_t size, uint32_t length,
                        uint64_t start = 0) {
  std::vector<Span> spans;
  for (uint64_t at = start; at + length <= size; at += step) {
    spans.push_back({at, length});
  }
  return spans;
}

void PutU64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>(value >> (8 * i)));
}

std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

// The parameter: the limit of a patch kept in memory (0: read twice).
class ApplyPatchTest : public TempDir,
                       public ::testing::WithParamInterface<uint32_t> {
 protected:
  // Makes base.bin and upd.pat for records at `spans`; returns the target.
  std::string Make(uint64_t size, const std::vector<Span>& spans) {
    std::mt19937 random(static_cast<unsigned>(size + spans.size()));
    std::string base(size, '\0');
    for (char& c : base) c = static_cast<char>(random());
    std::string target = base;
    std::string patch;
    PutU64(&patch, size);
    for (const Span& span : spans) {
      PutU64(&patch, span.offset);
      patch.push_back(static_cast<char>(span.length & 0xFF));
      for (uint32_t i = 0; i < span.length; ++i) {
        const char c = static_cast<char>(random());
        patch.push_back(c);
        target[span.offset + i] = c;
      }
    }
    MakeFile("base.bin", base);
    MakeFile("upd.pat", patch);
    return target;
  }

  // Applies the patch to `base` (into `output`, or in place when null);
  // returns what it printed, after checking that it succeeded.
  std::string Apply(const std::string& base, const char* output) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ApplyOptions options;
    options.quiet = true;
    options.out = out;
    options.kept_patch_limit = GetParam();
    Console console("patchapply", err);
    const int status = ApplyPatch(&console, base.c_str(),
                                  Path("upd.pat").c_str(), output, options);
    const std::string printed = ReadAll(out);
    EXPECT_EQ(status, 0) << ReadAll(err);
    std::fclose(out);
    std::fclose(err);
    return printed;
  }

  void ExpectBothModes(const std::string& target) {
    char line[64];
    std::snprintf(
        line, sizeof line, "\rDone. Result crc32=%08X   \n",
        static_cast<unsigned>(IndependentCrc32(
            reinterpret_cast<const uint8_t*>(target.data()), target.size())));
    EXPECT_EQ(Apply(Path("base.bin"), Path("out.bin").c_str()), line);
    EXPECT_TRUE(Content(Path("out.bin")) == target) << "into OUTPUT";
    EXPECT_EQ(Apply(Path("base.bin"), nullptr), line);
    EXPECT_TRUE(Content(Path("base.bin")) == target) << "in place";
  }
};

TEST_P(ApplyPatchTest, ManySmallRecords) {
  const uint64_t size = 3 * kChunk + 12345;
  std::vector<Span> across;
  for (uint64_t edge = kChunk; edge < size; edge += kChunk) {
    for (Span span : {Span{edge - 300, 256}, Span{edge - 5, 10},
                      Span{edge + 5, 3}, Span{edge + kChunk / 2, 1}}) {
      if (span.offset + span.length <= size) across.push_back(span);
    }
  }
  const struct {
    const char* name;
    uint64_t size;
    std::vector<Span> spans;
  } cases[] = {
      {"every byte", 70000, Every(1, 70000, 1)},
      {"every other byte", 140000, Every(2, 140000, 1)},
      {"8 bytes in every 64", size, Every(64, size, 8, 3)},
      {"8 bytes in every 4096", size, Every(4096, size, 8, 4000)},
      {"256 bytes with gaps of 1", 2 * kChunk + 99,
       Every(257, 2 * kChunk + 99, 256)},
      {"records across chunk edges", size, across},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectBothModes(Make(c.size, c.spans));
  }
}

// The classic patch in upd.pat wrapped in an envelope for `base` and
// `target`; returns the checked patch's bytes.
std::string Envelope(const std::string& classic, const std::string& base,
                     const std::string& target) {
  const auto crc = [](const std::string& bytes) {
    return IndependentCrc32(reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size());
  };
  EnvelopeHeader header;
  header.base_length = base.size();
  header.base_crc = crc(base);
  header.target_length = target.size();
  header.target_crc = crc(target);
  EnvelopeTrailer trailer;
  trailer.classic_length = classic.size();
  trailer.classic_crc = crc(classic);
  uint8_t head[kEnvelopeHeaderSize];
  uint8_t tail[kEnvelopeTrailerSize];
  StoreEnvelopeHeader(header, head);
  StoreEnvelopeTrailer(trailer, tail);
  return std::string(reinterpret_cast<const char*>(head), sizeof head) +
         classic +
         std::string(reinterpret_cast<const char*>(tail), sizeof tail);
}

// A checked patch kept in memory and read from the file twice: applied to
// its base; refused, with nothing changed, when damaged, cut, lengthened or
// given another base.
TEST_P(ApplyPatchTest, CheckedPatches) {
  const uint64_t size = 2 * kChunk + 777;
  const std::string target = Make(size, Every(5000, size, 7, 11));
  const std::string base = Content(Path("base.bin"));
  const std::string classic = Content(Path("upd.pat"));
  const std::string checked = Envelope(classic, base, target);
  MakeFile("upd.pat", checked);
  ExpectBothModes(target);

  std::string other = base;
  other[size / 2] ^= 1;
  std::string damaged = checked;
  damaged[kEnvelopeHeaderSize + 8 + 9 + 3] ^= 0x40;  // a data byte
  const struct {
    const char* name;
    std::string patch;
    std::string base;
    const char* message;
  } refused[] = {
      {"a data byte changed", damaged, base, "the records' CRC-32"},
      {"cut at a record boundary", checked.substr(0, kEnvelopeHeaderSize + 8),
       base, "its trailer is missing"},
      {"a byte behind the trailer", checked + "x", base, "its trailer"},
      {"another base", checked, other, "is neither the base of patch"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    MakeFile("upd.pat", c.patch);
    for (const bool in_place : {false, true}) {
      MakeFile("base.bin", c.base);
      std::remove(Path("out.bin").c_str());
      std::FILE* out = std::tmpfile();
      std::FILE* err = std::tmpfile();
      ApplyOptions options;
      options.quiet = true;
      options.out = out;
      options.kept_patch_limit = GetParam();
      Console console("patchapply", err);
      const int status = ApplyPatch(
          &console, Path("base.bin").c_str(), Path("upd.pat").c_str(),
          in_place ? nullptr : Path("out.bin").c_str(), options);
      EXPECT_EQ(status, 1);
      EXPECT_NE(ReadAll(err).find(c.message), std::string::npos);
      EXPECT_EQ(ReadAll(out), "");
      EXPECT_TRUE(Content(Path("base.bin")) == c.base);
      EXPECT_FALSE(std::ifstream(Path("out.bin")).good());
      std::fclose(out);
      std::fclose(err);
    }
  }
}

// 0: every patch is read from the file, twice.
INSTANTIATE_TEST_SUITE_P(KeptAndRead, ApplyPatchTest,
                         ::testing::Values(kDefaultKeptPatchLimit, 0u));

}  // namespace
