#include "patchlib/crc32.h"
#include "tests/unit/independent_crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// CTest runs every test in a process of its own: here the CRC is asked for
// before anything else has been called, and on every path's tail as well as
// its folded part.
TEST(Crc32StartUp, FirstCallNeedsNoSetUp) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  EXPECT_EQ(UpdateCrc32(data.data(), data.size(), 0),
            IndependentCrc32(data.data(), data.size()));
}

class Crc32Test : public ::testing::Test {
 protected:
  void SetUp() override { BuildCrc32Table(); }
};

TEST_F(Crc32Test, CheckValueInOnePieceAndChained) {
  const char* const text = "123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  EXPECT_EQ(UpdateCrc32(bytes, 9, 0), 0xCBF43926u);
  // Chained over pieces, with an empty piece between them.
  for (size_t split = 0; split <= 9; ++split) {
    uint32_t crc = UpdateCrc32(bytes, split, 0);
    crc = UpdateCrc32(bytes + split, 0, crc);
    EXPECT_EQ(UpdateCrc32(bytes + split, 9 - split, crc), 0xCBF43926u) << split;
  }
}

TEST_F(Crc32Test, EmptyInputKeepsTheValue) {
  EXPECT_EQ(UpdateCrc32(nullptr, 0, 0), 0u);
  EXPECT_EQ(UpdateCrc32(nullptr, 0, 0xDEADBEEFu), 0xDEADBEEFu);
}

TEST_F(Crc32Test, MatchesZlibOverLengthsAndSplits) {
  std::mt19937 random(12345);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  // Every byte value, runs of 0x00 and 0xFF, and lengths across a block.
  std::memset(data.data() + 1000, 0x00, 300);
  std::memset(data.data() + 2000, 0xFF, 300);
  for (int v = 0; v < 256; ++v) data[3000 + v] = static_cast<uint8_t>(v);
  for (size_t length :
       {1u, 2u, 3u, 255u, 256u, 65535u, 65536u, 65537u, 70000u}) {
    EXPECT_EQ(UpdateCrc32(data.data(), length, 0),
              IndependentCrc32(data.data(), length))
        << length;
  }
  for (size_t split : {0u, 1u, 255u, 4096u, 65536u, 69999u}) {
    const uint32_t head = UpdateCrc32(data.data(), split, 0);
    EXPECT_EQ(UpdateCrc32(data.data() + split, data.size() - split, head),
              IndependentCrc32(data.data(), data.size()))
        << split;
  }
}

}  // namespace
