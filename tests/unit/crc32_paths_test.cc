// Each way of computing the CRC-32 against the byte-at-a-time reference and
// against zlib: every length up to past two folding strides, at every
// alignment, chained across split points.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "files/crc32.h"
#include "include/patchtools.h"
#include "lib/crc32.h"
#include "lib/crc32_arm.h"
#include "lib/crc32_x86.h"
#include "tests/unit/independent_crc32.h"

namespace {

typedef uint32_t (*Crc32Function)(const uint8_t*, size_t, uint32_t);

struct Path {
  const char* name;
  Crc32Function update;
};

// The paths this CPU can run; UpdateCrc32 is whichever was selected.
std::vector<Path> Paths() {
  std::vector<Path> paths = {{"reference", UpdateCrc32Reference},
                             {"portable", UpdateCrc32Portable},
                             {"selected", UpdateCrc32}};
#if defined(PTCORE_HAVE_CRC32_X86)
  if (ptcore::CpuHasPclmulCrc32())
    paths.push_back({"pclmul", ptcore::UpdateCrc32Pclmul});
  if (ptcore::CpuHasVpclmul256Crc32()) {
    paths.push_back({"vpclmul256", ptcore::UpdateCrc32Vpclmul256});
  }
  if (ptcore::CpuHasVpclmul512Crc32()) {
    paths.push_back({"vpclmul512", ptcore::UpdateCrc32Vpclmul512});
  }
#endif
#if defined(PTCORE_HAVE_CRC32_ARM)
  if (ptcore::CpuHasPmullCrc32())
    paths.push_back({"pmull", ptcore::UpdateCrc32Pmull});
#endif
  return paths;
}

class Crc32PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForcePortableCrc32(false);
    BuildCrc32Table();
    std::mt19937 random(99);
    data_.resize(300000);
    for (auto& b : data_) b = static_cast<uint8_t>(random());
    // Runs of 0x00 and 0xFF fold to zero and all-ones lanes.
    std::memset(data_.data() + 5000, 0x00, 700);
    std::memset(data_.data() + 9000, 0xFF, 700);
  }
  void TearDown() override {
    ForcePortableCrc32(false);
    BuildCrc32Table();
  }
  std::vector<uint8_t> data_;
};

TEST_F(Crc32PathsTest, CheckValue) {
  const auto* text = reinterpret_cast<const uint8_t*>("123456789");
  for (const Path& path : Paths()) {
    EXPECT_EQ(path.update(text, 9, 0), 0xCBF43926u) << path.name;
    EXPECT_EQ(path.update(nullptr, 0, 0xCBF43926u), 0xCBF43926u) << path.name;
  }
}

// Lengths 0 to 4096 cover every tail after 0 to 16 folding strides of 256
// bytes (32 of 128); the starts move the loads across 16-, 32- and 64-byte
// boundaries.
TEST_F(Crc32PathsTest, EveryLengthTo4096AtMisalignedStarts) {
  const std::vector<Path> paths = Paths();
  for (size_t align : {0, 1, 3, 7, 8, 15, 16, 31, 33, 63}) {
    const uint8_t* p = data_.data() + align;
    for (size_t n = 0; n <= 4096; ++n) {
      const uint32_t expected = IndependentCrc32(p, n);
      for (const Path& path : paths) {
        ASSERT_EQ(path.update(p, n, 0), expected)
            << path.name << " length " << n << " start " << align;
      }
    }
  }
}

TEST_F(Crc32PathsTest, LongLengthsAgreeWithZlib) {
  const size_t lengths[] = {4095,  4096,        65535, 65536,
                            65537, 131072 + 77, 300000};
  for (const Path& path : Paths()) {
    for (size_t n : lengths) {
      for (size_t align : {0, 1, 8, 15}) {
        const size_t count = n - align;
        EXPECT_EQ(path.update(data_.data() + align, count, 0),
                  IndependentCrc32(data_.data() + align, count))
            << path.name << " length " << count << " alignment " << align;
      }
    }
  }
}

// Chained pieces give the CRC of the whole, wherever the cut falls: inside a
// 16-byte lane, on a stride boundary, near either end.
TEST_F(Crc32PathsTest, ChainedAcrossSplitPoints) {
  const size_t total = 70000;
  const uint32_t whole = IndependentCrc32(data_.data(), total);
  const size_t splits[] = {0,   1,   15,   16,    17,    127,
                           128, 129, 1000, 65536, 69999, 70000};
  for (const Path& path : Paths()) {
    for (size_t split : splits) {
      const uint32_t head = path.update(data_.data(), split, 0);
      EXPECT_EQ(path.update(data_.data() + split, total - split, head), whole)
          << path.name << " split at " << split;
    }
    // Many small uneven pieces, as records and chunks come in patchapply.
    uint32_t crc = 0;
    size_t at = 0;
    for (size_t piece = 1; at < total; piece = piece * 7 % 601 + 1) {
      const size_t n = piece < total - at ? piece : total - at;
      crc = path.update(data_.data() + at, n, crc);
      at += n;
    }
    EXPECT_EQ(crc, whole) << path.name << " in small pieces";
  }
}

// The switch reaches the library's own CRCs (pt_crc32, the record walk's,
// the applier's), not only the programs': there is one dispatcher.
TEST_F(Crc32PathsTest, ForcingThePortablePathReachesTheCore) {
  ForcePortableCrc32(true);
  BuildCrc32Table();
  EXPECT_EQ(pt_crc32(0, data_.data(), 70000),
            IndependentCrc32(data_.data(), 70000));
  EXPECT_EQ(std::string(ptcore::SelectedCrc32Path()), "portable");
}

TEST_F(Crc32PathsTest, ForcingThePortablePath) {
  ForcePortableCrc32(true);
  BuildCrc32Table();
  EXPECT_EQ(std::string(SelectedCrc32Path()), "portable");
  EXPECT_EQ(UpdateCrc32(data_.data(), 70000, 0),
            IndependentCrc32(data_.data(), 70000));
  ForcePortableCrc32(false);
  BuildCrc32Table();
#if defined(PTCORE_HAVE_CRC32_X86)
  EXPECT_EQ(std::string(SelectedCrc32Path()),
            ptcore::CpuHasVpclmul512Crc32()   ? "vpclmul512"
            : ptcore::CpuHasVpclmul256Crc32() ? "vpclmul256"
            : ptcore::CpuHasPclmulCrc32()     ? "pclmul"
                                              : "portable");
#elif defined(PTCORE_HAVE_CRC32_ARM)
  EXPECT_EQ(std::string(SelectedCrc32Path()),
            ptcore::CpuHasPmullCrc32() ? "pmull" : "portable");
#else
  EXPECT_EQ(std::string(SelectedCrc32Path()), "portable");
#endif
}

}  // namespace
