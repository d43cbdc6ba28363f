#include "files/crc32.h"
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

#if PATCHTOOLS_TEST_ZLIB
// zlib's CRC of `count` zero bytes following `crc`, built with zlib's own
// combination, count's bits from the top: nothing of ours is used. Its
// lengths are signed: below 2^63.
uint32_t ZlibCrcAfterZeros(uint64_t count, uint32_t crc) {
  const uint8_t zero = 0;
  const uLong one_zero = crc32(0L, &zero, 1);
  uLong zeros = 0;  // the CRC of the first `length` zeros
  uint64_t length = 0;
  for (int bit = 63; bit >= 0; --bit) {
    if (length != 0) {
      zeros = crc32_combine64(zeros, zeros, static_cast<z_off64_t>(length));
      length *= 2;
    }
    if ((count >> bit) & 1) {
      zeros = length == 0 ? one_zero : crc32_combine64(zeros, one_zero, 1);
      length += 1;
    }
  }
  return static_cast<uint32_t>(
      crc32_combine64(crc, zeros, static_cast<z_off64_t>(count)));
}

TEST_F(Crc32Test, ZerosWithoutReadingThemMatchZlib) {
  const auto* text = reinterpret_cast<const uint8_t*>("123456789");
  const uint32_t after_text = UpdateCrc32(text, 9, 0);
  for (uint64_t count : {0ull, 1ull, 7ull, 8ull, 4096ull, 65537ull,
                         0xFFFFFFFFull, 0x100000000ull, 0x100000005ull,
                         (1ull << 40) + 12345, (1ull << 62) + 3}) {
    EXPECT_EQ(UpdateCrc32Zeros(count, 0), ZlibCrcAfterZeros(count, 0)) << count;
    EXPECT_EQ(UpdateCrc32Zeros(count, after_text),
              ZlibCrcAfterZeros(count, after_text))
        << count;
  }
}
#endif

TEST_F(Crc32Test, ZerosWithoutReadingThemMatchTheirBytes) {
  std::vector<uint8_t> data(70000, 0);
  data[0] = 0x5A;  // a value before the zeros
  for (size_t count : {0u, 1u, 3u, 64u, 65536u, 69999u}) {
    EXPECT_EQ(UpdateCrc32Zeros(count, UpdateCrc32(data.data(), 1, 0)),
              IndependentCrc32(data.data(), count + 1))
        << count;
  }
}

}  // namespace
