// The library's maker against patchmake: the same patch, byte for byte, on
// pairs that exercise blocks, runs and the base's end, fed in pieces of
// every size; its checked form against the envelope written from the
// format's description; and the inputs it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "include/patchtools.h"
#include "patchapply/apply_patch.h"
#include "patchmake/make_patch.h"
#include "tests/unit/library_support.h"
#include "tests/unit/temp_dir.h"

namespace {

struct Pair {
  const char* name;
  Bytes target;
  Bytes base;
};

std::vector<Pair> Pairs() {
  std::mt19937 random(2028);
  std::vector<Pair> pairs;
  Bytes base(300000);
  for (uint8_t& b : base) b = static_cast<uint8_t>(random());
  Bytes edited = base;
  for (int i = 0; i < 2000; ++i) {
    const size_t at = random() % (edited.size() - 400);
    const size_t n = i % 40 == 0 ? 257 + random() % 100 : 1 + random() % 9;
    for (size_t k = 0; k < n; ++k)
      edited[at + k] = static_cast<uint8_t>(random());
  }
  // Across every block end.
  for (size_t b = 65536; b < edited.size(); b += 65536) {
    edited[b - 1] ^= 1;
    edited[b] ^= 1;
  }
  pairs.push_back({"scattered_edits", edited, base});
  Bytes grown = edited;
  grown.resize(grown.size() + 70000, 0x5C);
  pairs.push_back({"target_grows_past_a_block", grown, base});
  pairs.push_back(
      {"target_is_a_prefix", Bytes(base.begin(), base.begin() + 100001), base});
  pairs.push_back({"identical", base, base});
  pairs.push_back({"empty_target", Bytes(), base});
  pairs.push_back({"empty_base", Bytes(2 * 65536 + 5, 0x41), Bytes()});
  pairs.push_back(
      {"zeros_behind_the_base", Bytes(65536 + 612, 0), Bytes(65536 - 36, 0)});
  Bytes gaps(20, 0);
  for (size_t p : {3, 8, 12, 18}) gaps[p] = 1;
  pairs.push_back({"gaps_of_four_and_five", gaps, Bytes(20, 0)});
  return pairs;
}

class MakerTest : public TempDir {
 protected:
  Bytes MadeByPatchmake(const Pair& pair) {
    const std::string target =
        MakeFile("target", std::string(pair.target.begin(), pair.target.end()));
    const std::string base =
        MakeFile("base", std::string(pair.base.begin(), pair.base.end()));
    const std::string patch = Path("patch");
    Console console("patchmake");
    EXPECT_EQ(MakePatch(&console, target.c_str(), base.c_str(), patch.c_str()),
              0);
    const std::string bytes = Content(patch);
    return Bytes(bytes.begin(), bytes.end());
  }
};

static int Append(void* user, const void* bytes, size_t n) {
  Bytes* out = static_cast<Bytes*>(user);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), p, p + n);
  return 0;
}

// Feeds target and base side by side in pieces of `piece` bytes (random
// sizes when 0); the base's piece is shorter where it ends.
int Make(const Pair& pair, size_t piece, unsigned flags, Bytes* patch,
         uint32_t* crc, uint32_t given_target_crc = 0) {
  std::vector<uint8_t> memory(pt_maker_size() + 5);
  pt_make_options options = {sizeof options,     flags,
                             pair.target.size(), pair.base.size(),
                             Crc(pair.base),     given_target_crc};
  pt_maker* m = nullptr;
  int status = pt_maker_init(memory.data() + 5, memory.size() - 5, &options,
                             Append, patch, &m);
  std::mt19937 random(static_cast<unsigned>(piece));
  for (size_t at = 0; status == PT_OK && at < pair.target.size();) {
    size_t n = piece != 0 ? piece : 1 + random() % 100000;
    n = std::min(n, pair.target.size() - at);
    const size_t base_n =
        at >= pair.base.size() ? 0 : std::min(n, pair.base.size() - at);
    status =
        pt_make_feed(m, pair.target.data() + at, n,
                     base_n == 0 ? nullptr : pair.base.data() + at, base_n);
    at += n;
  }
  return status == PT_OK ? pt_make_finish(m, crc) : status;
}

TEST_F(MakerTest, WritesPatchmakesBytesInPiecesOfAnySize) {
  for (const Pair& pair : Pairs()) {
    SCOPED_TRACE(pair.name);
    const Bytes expected = MadeByPatchmake(pair);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096},
                               size_t{65536}, size_t{200000}, size_t{0}}) {
      SCOPED_TRACE(piece);
      if (piece == 1 && pair.target.size() > 100000) continue;
      Bytes patch;
      uint32_t crc = 0;
      ASSERT_EQ(Make(pair, piece, 0, &patch, &crc), PT_OK);
      EXPECT_TRUE(patch == expected)
          << patch.size() << " bytes, patchmake's " << expected.size();
      EXPECT_EQ(crc, Crc(pair.target));
    }
  }
}

TEST_F(MakerTest, ChecksItsPatchInTheEnvelopeAndTheApplierTakesItBack) {
  for (const Pair& pair : Pairs()) {
    SCOPED_TRACE(pair.name);
    const Bytes classic = MadeByPatchmake(pair);
    Bytes patch;
    uint32_t crc = 0;
    ASSERT_EQ(Make(pair, 0, PT_MAKE_CHECKED, &patch, &crc, Crc(pair.target)),
              PT_OK);
    EXPECT_TRUE(patch == CheckedPatch(classic, pair.base, pair.target));
    MemoryTarget target;
    target.base = pair.base;
    const pt_target_ops ops = MemoryTarget::Ops();
    std::vector<uint8_t> memory(pt_applier_size() + 70000);
    pt_applier* a = nullptr;
    ASSERT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, &target,
                              nullptr, &a),
              PT_OK);
    ASSERT_EQ(FeedInPieces(a, patch, 0, &crc), PT_OK);
    EXPECT_TRUE(target.output == pair.target);
  }
}

// The library's applier and patchapply on patchmake's patches: the same
// result and the same CRC-32, into a new file and in place.
TEST_F(MakerTest, ApplierGivesPatchapplysResultAndCrc) {
  for (const Pair& pair : Pairs()) {
    SCOPED_TRACE(pair.name);
    const Bytes patch = MadeByPatchmake(pair);
    const std::string base_name = Path("base");
    const std::string patch_name = Path("patch");
    const std::string output_name = Path("output");
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "into a new file");
      MakeFile("base", std::string(pair.base.begin(), pair.base.end()));
      std::FILE* out = std::tmpfile();
      ApplyOptions options;
      options.quiet = true;
      options.out = out;
      Console console("patchapply");
      ASSERT_EQ(ApplyPatch(&console, base_name.c_str(), patch_name.c_str(),
                           in_place ? nullptr : output_name.c_str(), options),
                0);
      std::rewind(out);
      char line[100] = "";
      const bool has_line = std::fgets(line, sizeof line, out) != nullptr;
      std::fclose(out);
      const std::string result = Content(in_place ? base_name : output_name);
      EXPECT_TRUE(Bytes(result.begin(), result.end()) == pair.target);

      MemoryTarget target;
      target.base = pair.base;
      target.in_place = in_place;
      if (in_place) target.output = pair.base;
      const pt_target_ops ops = MemoryTarget::Ops();
      const pt_apply_options apply_options = {
          sizeof apply_options, in_place ? PT_IN_PLACE : 0u, 0, 0, 0};
      std::vector<uint8_t> memory(pt_applier_size() + 65536);
      pt_applier* a = nullptr;
      ASSERT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, &target,
                                &apply_options, &a),
                PT_OK);
      uint32_t crc = 0;
      ASSERT_EQ(FeedInPieces(a, patch, 7, &crc), PT_OK);
      EXPECT_TRUE(target.output == pair.target);
      // patchapply prints no result line for a patch without records.
      if (has_line) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(crc));
        EXPECT_NE(std::string(line).find(std::string("crc32=") + hex),
                  std::string::npos)
            << line;
      }
    }
  }
}

// The checked form, written twice on its own: patchmake --checked and the
// library's maker give the same bytes, and each side reads the other's.
TEST_F(MakerTest, ChecksItsPatchAsPatchmakeChecksIt) {
  for (const Pair& pair : Pairs()) {
    SCOPED_TRACE(pair.name);
    const std::string target_name =
        MakeFile("target", std::string(pair.target.begin(), pair.target.end()));
    const std::string base_name =
        MakeFile("base", std::string(pair.base.begin(), pair.base.end()));
    const std::string patch_name = Path("checked");
    MakeOptions options;
    options.checked = true;
    Console make_console("patchmake");
    ASSERT_EQ(MakePatch(&make_console, target_name.c_str(), base_name.c_str(),
                        patch_name.c_str(), options),
              0);
    const std::string made = Content(patch_name);
    Bytes patch;
    uint32_t crc = 0;
    ASSERT_EQ(Make(pair, 4096, PT_MAKE_CHECKED, &patch, &crc, Crc(pair.target)),
              PT_OK);
    EXPECT_TRUE(patch == Bytes(made.begin(), made.end()));
    // patchapply takes the library's patch.
    MakeFile("checked", std::string(patch.begin(), patch.end()));
    std::FILE* out = std::tmpfile();
    ApplyOptions apply_options;
    apply_options.quiet = true;
    apply_options.out = out;
    const std::string output_name = Path("output");
    Console apply_console("patchapply");
    EXPECT_EQ(ApplyPatch(&apply_console, base_name.c_str(), patch_name.c_str(),
                         output_name.c_str(), apply_options),
              0);
    std::fclose(out);
    const std::string result = Content(output_name);
    EXPECT_TRUE(Bytes(result.begin(), result.end()) == pair.target);
  }
}

// Stretches that are zeros in both inputs given by pt_make_zeros, the rest
// fed in pieces of random sizes: the patch and CRC-32 of feeding every byte.
TEST(Maker, ZerosInBothGiveThePatchOfFeedingThem) {
  constexpr size_t kB = 65536;
  struct Case {
    const char* name;
    size_t length;
    std::vector<std::pair<size_t, size_t>> zeros;  // start, count
  };
  const Case cases[] = {
      {"whole_blocks", 5 * kB, {{kB, 3 * kB}}},
      {"inside_one_block", 2 * kB, {{100, 1000}}},
      {"across_block_ends", 6 * kB, {{kB - 7, 2 * kB + 20}, {4 * kB + 3, kB}}},
      {"from_the_start_and_to_the_end",
       4 * kB + 9,
       {{0, kB + 5}, {3 * kB, kB + 9}}},
      // Shorter than the gap that ends a record: inside one record.
      {"single_bytes_between_differences", kB, {{300, 1}, {302, 4}}},
      {"nothing_but_zeros", 3 * kB + 1, {{0, 3 * kB + 1}}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = {c.name, Bytes(c.length), Bytes(c.length)};
    for (size_t i = 0; i < c.length; ++i) {
      pair.base[i] = static_cast<uint8_t>(random());
      pair.target[i] =
          i % 7 == 0 ? static_cast<uint8_t>(~pair.base[i]) : pair.base[i];
    }
    for (const auto& z : c.zeros) {
      std::fill_n(pair.target.begin() + z.first, z.second, 0);
      std::fill_n(pair.base.begin() + z.first, z.second, 0);
    }
    for (const unsigned flags : {0u, unsigned{PT_MAKE_CHECKED}}) {
      SCOPED_TRACE(flags);
      Bytes expected;
      uint32_t expected_crc = 0;
      ASSERT_EQ(
          Make(pair, 4096, flags, &expected, &expected_crc, Crc(pair.target)),
          PT_OK);
      std::vector<uint8_t> memory(pt_maker_size());
      pt_make_options options = {sizeof options, flags,
                                 c.length,       c.length,
                                 Crc(pair.base), Crc(pair.target)};
      Bytes patch;
      pt_maker* m = nullptr;
      ASSERT_EQ(pt_maker_init(memory.data(), memory.size(), &options, Append,
                              &patch, &m),
                PT_OK);
      size_t at = 0;
      for (size_t k = 0; k <= c.zeros.size(); ++k) {
        const size_t end = k < c.zeros.size() ? c.zeros[k].first : c.length;
        while (at < end) {
          const size_t n = std::min<size_t>(end - at, 1 + random() % 90000);
          ASSERT_EQ(pt_make_feed(m, pair.target.data() + at, n,
                                 pair.base.data() + at, n),
                    PT_OK);
          at += n;
        }
        if (k == c.zeros.size()) break;
        ASSERT_EQ(pt_make_zeros(m, c.zeros[k].second), PT_OK);
        at += c.zeros[k].second;
      }
      uint32_t crc = 0;
      ASSERT_EQ(pt_make_finish(m, &crc), PT_OK);
      EXPECT_TRUE(patch == expected)
          << patch.size() << " bytes, fed " << expected.size();
      EXPECT_EQ(crc, expected_crc);
    }
  }
}

TEST(Maker, RefusesInputsThatDoNotAddUp) {
  std::vector<uint8_t> memory(pt_maker_size());
  Bytes patch;
  pt_maker* m = nullptr;
  const Bytes bytes(100, 1);
  pt_make_options options = {sizeof options, 0, 100, 0, 0, 0};
  // More target than announced.
  ASSERT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 60, bytes.data(), 60), PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 41, bytes.data(), 41),
            PT_E_INPUT_LENGTH);
  EXPECT_EQ(pt_make_finish(m, nullptr), PT_E_INPUT_LENGTH);
  // Less.
  ASSERT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 99, bytes.data(), 99), PT_OK);
  EXPECT_EQ(pt_make_finish(m, nullptr), PT_E_INPUT_LENGTH);
  // The base going on after it ended.
  ASSERT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 50, bytes.data(), 10), PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 50, bytes.data(), 1),
            PT_E_INPUT_LENGTH);
  // Zeros of a base that has ended, and more zeros than the target has.
  ASSERT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 50, bytes.data(), 10), PT_OK);
  EXPECT_EQ(pt_make_zeros(m, 1), PT_E_INPUT_LENGTH);
  ASSERT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_OK);
  EXPECT_EQ(pt_make_zeros(m, 100), PT_OK);
  EXPECT_EQ(pt_make_zeros(m, 1), PT_E_INPUT_LENGTH);
  // A checked patch for another target.
  options.flags = PT_MAKE_CHECKED;
  options.target_crc = Crc(bytes) ^ 1;
  ASSERT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 100, bytes.data(), 100), PT_OK);
  EXPECT_EQ(pt_make_finish(m, nullptr), PT_E_INPUT_CRC);
  // No CRC-32 asked for, then a checked patch without one.
  options.flags = PT_MAKE_NO_CRC;
  patch.clear();
  ASSERT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_OK);
  EXPECT_EQ(pt_make_feed(m, bytes.data(), 100, bytes.data(), 99), PT_OK);
  uint32_t crc = 1;
  EXPECT_EQ(pt_make_finish(m, &crc), PT_OK);
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(patch.size(), 8u + 9 + 1);
  options.flags = PT_MAKE_CHECKED | PT_MAKE_NO_CRC;
  EXPECT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_E_ARGUMENT);
  options.flags = PT_MAKE_CHECKED;
  // Too little memory, unknown flags.
  EXPECT_EQ(pt_maker_init(memory.data(), memory.size() - 1, &options, Append,
                          &patch, &m),
            PT_E_MEMORY);
  options.flags = 2;
  EXPECT_EQ(
      pt_maker_init(memory.data(), memory.size(), &options, Append, &patch, &m),
      PT_E_ARGUMENT);
}

// A classic header's length has its top bit clear (set, it is the checked
// form's signature): a classic patch of a longer target is refused before
// anything is written; a checked one says its length in the envelope.
TEST(Maker, RefusesAClassicTargetOfTwoToTheSixtyThreeOrMore) {
  std::vector<uint8_t> memory(pt_maker_size());
  const uint64_t kTwo63 = uint64_t{1} << 63;
  struct Case {
    uint64_t length;
    unsigned flags;
    int status;
  };
  const Case cases[] = {
      {kTwo63 - 1, 0, PT_OK},
      {kTwo63, 0, PT_E_ARGUMENT},
      {kTwo63 + 1, 0, PT_E_ARGUMENT},
      {~uint64_t{0}, 0, PT_E_ARGUMENT},
      {~uint64_t{0}, PT_MAKE_NO_CRC, PT_E_ARGUMENT},
      {kTwo63, PT_MAKE_CHECKED, PT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " flags " << c.flags);
    Bytes patch;
    pt_maker* m = nullptr;
    const pt_make_options options = {
        sizeof options, c.flags, c.length, 0, 0, 0};
    EXPECT_EQ(pt_maker_init(memory.data(), memory.size(), &options, Append,
                            &patch, &m),
              c.status);
    EXPECT_EQ(m != nullptr, c.status == PT_OK);
    EXPECT_TRUE(patch.empty());
  }
}

}  // namespace
