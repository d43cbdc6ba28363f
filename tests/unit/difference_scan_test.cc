// The core's block comparison against byte loops, on the path chosen for
// this CPU and on the word-at-a-time path.
#include "lib/difference_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/cpu_features.h"
#include "lib/patch_layout.h"

namespace {

using ptcore::RunGapLimit;
constexpr uint32_t BlockSize = ptcore::kBlockSize;
constexpr uint32_t MaxRunLength = ptcore::kMaxRunLength;

// The path under test: the word-at-a-time one while set.
bool force_words = false;

void ForceWordDifferenceScan(bool force) { force_words = force; }

uint32_t FindDifference(const uint8_t* target, const uint8_t* base,
                        uint32_t from, uint32_t end) {
  return ptcore::FindDifference(target, base, from, end, force_words);
}

uint32_t RunLength(const uint8_t* target, const uint8_t* base, uint32_t s,
                   uint32_t end) {
  return ptcore::RunLength(target, base, s, end, force_words);
}

const char* DifferenceScanPath() {
  return ptcore::DifferenceScanPath(force_words);
}

// Each test runs on the path chosen for this CPU (vectors where it has them)
// and on the word-at-a-time path that every other CPU takes.
class ScanPathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForceWordDifferenceScan(GetParam()); }
  void TearDown() override { ForceWordDifferenceScan(false); }
};
class FindDifferenceTest : public ScanPathTest {};
class RunLengthTest : public ScanPathTest {};

std::string PathName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "words" : "selected";
}
INSTANTIATE_TEST_SUITE_P(Paths, FindDifferenceTest, ::testing::Bool(),
                         PathName);
INSTANTIATE_TEST_SUITE_P(Paths, RunLengthTest, ::testing::Bool(), PathName);

// The start-up choice takes the fastest path the CPU runs, so that the
// tests above exercise it.
TEST(DifferenceScanPath, IsTheFastestThisCpuRuns) {
  const std::string path = DifferenceScanPath();
#if defined(__x86_64__)
  EXPECT_EQ(path, __builtin_cpu_supports("avx2") ? "avx2" : "sse2");
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
  EXPECT_EQ(path, "neon");
#elif defined(__arm__) && !defined(__ARM_BIG_ENDIAN)
  EXPECT_EQ(path, ptcore::CpuHasNeon() ? "neon" : "words");
#else
  EXPECT_EQ(path, "words");
#endif
  ForceWordDifferenceScan(true);
  EXPECT_EQ(std::string(DifferenceScanPath()), "words");
  ForceWordDifferenceScan(false);
}

uint32_t NaiveFindDifference(const uint8_t* a, const uint8_t* b, uint32_t from,
                             uint32_t end) {
  while (from < end && a[from] == b[from]) ++from;
  return from;
}

// The word-at-a-time skip finds the same first difference as a byte loop,
// wherever the difference, the start and the end fall within a word.
TEST_P(FindDifferenceTest, AgreesWithAByteLoop) {
  std::mt19937 random(7);
  std::vector<uint8_t> a(BlockSize), b(BlockSize);
  for (auto& byte : a) byte = static_cast<uint8_t>(random());
  b = a;
  for (int round = 0; round < 20000; ++round) {
    const uint32_t from = random() % 300;
    const uint32_t end = from + random() % 200;
    const uint32_t at = random() % 520;
    b[at] ^= static_cast<uint8_t>(1 + random() % 255);
    ASSERT_EQ(FindDifference(a.data(), b.data(), from, end),
              NaiveFindDifference(a.data(), b.data(), from, end))
        << from << " " << end << " " << at;
    b[at] = a[at];
  }
  EXPECT_EQ(FindDifference(a.data(), b.data(), 0, BlockSize), BlockSize);
  b[BlockSize - 1] ^= 0x80;
  EXPECT_EQ(FindDifference(a.data(), b.data(), 0, BlockSize), BlockSize - 1);
}

// Every start alignment and every position of the difference in a window
// long enough for the 64-byte, 16-byte, word and byte steps of the scan.
TEST_P(FindDifferenceTest, EveryStartAndEveryDifferencePosition) {
  std::vector<uint8_t> a(512, 0x5A), b(512, 0x5A);
  for (uint32_t from = 0; from < 17; ++from) {
    for (uint32_t at = from; at < 300; ++at) {
      b[at] = 0xA5;
      ASSERT_EQ(FindDifference(a.data(), b.data(), from, 300), at) << from;
      ASSERT_EQ(FindDifference(a.data(), b.data(), from, at), at) << from;
      b[at] = 0x5A;
    }
  }
}

// The record's end as a walk byte by byte finds it: the last differing
// position before RunGapLimit equal bytes, the window's end or `end`.
uint32_t WalkedRunLength(const uint8_t* target, const uint8_t* base, uint32_t s,
                         uint32_t end) {
  const uint32_t limit = s + MaxRunLength < end ? s + MaxRunLength : end;
  uint32_t n = 0;
  for (uint32_t j = s; j < limit && (j - s) - n < RunGapLimit; ++j) {
    if (target[j] != base[j]) n = j - s + 1;
  }
  return n;
}

// Random mixes of equal and differing bytes, from all-different to mostly
// equal, so that gaps of 1 to 6 equal bytes fall everywhere in and around
// the window.
TEST_P(RunLengthTest, AgreesWithAByteWalk) {
  std::mt19937 random(3);
  std::vector<uint8_t> target(1024), base(1024);
  for (int round = 0; round < 20000; ++round) {
    const uint32_t percent_equal = random() % 90;
    for (size_t i = 0; i < target.size(); ++i) {
      target[i] = static_cast<uint8_t>(random());
      base[i] = random() % 100 < percent_equal
                    ? target[i]
                    : static_cast<uint8_t>(~target[i]);
    }
    const uint32_t s = random() % 600;
    const uint32_t end = s + 1 + random() % 400;
    base[s] = static_cast<uint8_t>(~target[s]);
    ASSERT_EQ(RunLength(target.data(), base.data(), s, end),
              WalkedRunLength(target.data(), base.data(), s, end))
        << "round " << round << ", start " << s << ", end " << end;
  }
}

TEST_P(RunLengthTest, GapsWindowAndEnd) {
  struct Range {
    uint32_t from, to;  // differing positions [from, to)
  };
  struct Case {
    std::vector<Range> differing;  // the first position is the record start
    uint32_t end;
    uint32_t n;
  };
  const Case cases[] = {
      {{{3, 4}}, 100, 1},
      {{{3, 4}, {8, 9}}, 100, 6},   // 4 equal bytes between: one record
      {{{3, 4}, {9, 10}}, 100, 1},  // 5 equal bytes between: the record ends
      {{{3, 6}}, 5, 2},             // the end of the data cuts the walk
      {{{0, 256}}, 1000, 256},
      {{{0, 300}}, 1000, 256},  // the window ends the record
      {{{0, 252}, {255, 256}}, 1000, 256},
      {{{0, 254}, {257, 258}}, 1000, 254},  // equal bytes at the window's end
      {{{10, 263}, {266, 268}}, 1000, 253},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> target(1200, 0), base(1200, 0);
    for (const Range& r : c.differing) {
      for (uint32_t p = r.from; p < r.to; ++p) target[p] = 1;
    }
    const uint32_t s = c.differing[0].from;
    EXPECT_EQ(RunLength(target.data(), base.data(), s, c.end), c.n)
        << "start " << s << ", end " << c.end;
  }
}

}  // namespace
