#include "files/patch_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "files/patch_reader.h"
#include "files/patch_validation.h"

namespace {

TEST(PatchFormat, LengthCodes) {
  struct Case {
    uint32_t n;
    uint8_t code;
  };
  const Case cases[] = {{1, 0x01}, {2, 0x02}, {255, 0xFF}, {256, 0x00}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeLengthCode(c.n), c.code) << c.n;
    EXPECT_EQ(DecodeLengthCode(c.code), c.n) << c.n;
  }
}

TEST(PatchFormat, SizesOfTheSmallestPatches) {
  EXPECT_EQ(kHeaderSize, 8u);
  EXPECT_EQ(MinUsefulPatchSize, 18u);
}

TEST(PatchFormat, U64IsLittleEndian) {
  uint8_t bytes[8];
  StoreU64(0x0807060504030201ull, bytes);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1);
  for (int k = 0; k < 64; ++k) {
    for (const int delta : {-1, 0, 1}) {
      const uint64_t value = (uint64_t{1} << k) + static_cast<uint64_t>(delta);
      StoreU64(value, bytes);
      EXPECT_EQ(LoadU64(bytes), value);
    }
  }
}

// A field read short keeps its missing high-order bytes as they were.
TEST(PatchFormat, MergeLowBytesKeepsWhatDidNotCome) {
  const uint8_t in[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(MergeLowBytes(kNoOffset, in, 0), kNoOffset);
  EXPECT_EQ(MergeLowBytes(kNoOffset, in, 3), 0xFFFFFFFFFF030201ull);
  EXPECT_EQ(MergeLowBytes(0, in, 2), 0x0201ull);
  EXPECT_EQ(MergeLowBytes(kNoOffset, in, 8), 0x0807060504030201ull);
}

// Whether `bytes` pass for a sound patch, as patchapply's check and
// patchlist judge it.
bool Sound(const std::vector<uint8_t>& bytes) {
  PatchJudge judge;
  judge.Accept(bytes.data(), bytes.size());
  return judge.Finish();
}

// A stream stopped by a signal may end anywhere, even inside a
// record (a write cut short). The cut that ends it must make it unsound
// wherever it stopped: after every prefix of a patch whose records take
// every length code's edge (1, 255 and 256 bytes).
TEST(PatchFormat, StreamCutAfterAnyPrefixIsNeverSound) {
  std::vector<uint8_t> patch(kHeaderSize);
  const uint64_t target_length = 1 << 20;
  StoreU64(target_length, patch.data());
  uint64_t offset = 0;
  for (const uint32_t n : {1u, 255u, 256u, 2u, 256u}) {
    uint8_t field[kOffsetSize];
    StoreU64(offset, field);
    patch.insert(patch.end(), field, field + kOffsetSize);
    patch.push_back(EncodeLengthCode(n));
    patch.insert(patch.end(), n, 0x5A);
    offset += n + 1000;
  }
  ASSERT_TRUE(Sound(patch));
  for (size_t stop = 0; stop <= patch.size(); ++stop) {
    std::vector<uint8_t> sent(patch.begin(), patch.begin() + stop);
    sent.insert(sent.end(), kStreamCutSize, kStreamCutByte);
    EXPECT_FALSE(Sound(sent)) << "stopped at byte " << stop;
  }
}

}  // namespace
