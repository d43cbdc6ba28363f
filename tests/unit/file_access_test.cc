// The length query and its probe, on simulated handles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "files/file_access.h"
#include "tests/unit/fake_platform.h"

namespace {

constexpr uint64_t kAllOnes = ~static_cast<uint64_t>(0);

uint64_t LengthOrAllOnes(SimulatedFile* file,
                         ProbeBlockMemory memory = HeapProbeBlock()) {
  uint64_t length = kAllOnes;
  return QueryFileLength(AsHandle(file), &length, memory) ? length : kAllOnes;
}

TEST(QueryFileLength, AsksTheEndAndRestoresThePosition) {
  SimulatedFile file;
  file.length = 1000;
  file.position = 8;
  EXPECT_EQ(LengthOrAllOnes(&file), 1000u);
  EXPECT_EQ(file.position, 8u);
  EXPECT_EQ(file.seeks, 3);
  EXPECT_EQ(file.reads_made, 0);
}

// A low half of all ones with error code 0 is a true length, not a failure.
TEST(QueryFileLength, LowHalfAllOnesIsALength) {
  for (const uint64_t length : {uint64_t{0xFFFFFFFF}, uint64_t{0x1FFFFFFFF}}) {
    SimulatedFile file;
    file.length = length;
    EXPECT_EQ(LengthOrAllOnes(&file), length);
    EXPECT_EQ(file.reads_made, 0) << "probed a length that the end seek gave";
  }
}

// Where the end seek fails the probe finds the length of a regular-file
// reader exactly, for every length, 1 included.
TEST(QueryFileLength, ProbeFindsRegularLengths) {
  struct Case {
    uint64_t length;
    uint64_t found;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 3},
      {4095, 4095},
      {4096, 4096},
      {65535, 65535},
      {65536, 65536},
      {65537, 65537},
      {131072, 131072},
      {131073, 131073},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {uint64_t{1} << 32, uint64_t{1} << 32},
      {(uint64_t{1} << 40) + 12345, (uint64_t{1} << 40) + 12345},
      {(uint64_t{1} << 63) - 1, (uint64_t{1} << 63) - 1},
  };
  for (const Case& c : cases) {
    SimulatedFile file;
    file.length = c.length;
    file.end_seek_fails = true;
    file.position = 8;
    EXPECT_EQ(LengthOrAllOnes(&file), c.found) << "length " << c.length;
    EXPECT_EQ(file.position, 8u) << "length " << c.length;
    EXPECT_LE(file.reads_made, 64);
  }
}

TEST(QueryFileLength, ProbeSweep) {
  uint64_t length = 2;
  while (length < (uint64_t{1} << 50)) {
    SimulatedFile file;
    file.length = length;
    file.end_seek_fails = true;
    ASSERT_EQ(LengthOrAllOnes(&file), length);
    length = length * 3 + 7;
  }
}

TEST(ProbeFileLength, ReadsThatNeverEndShort) {
  SimulatedFile whole;
  whole.reads = SimulatedFile::Reads::kAlwaysWhole;
  uint64_t length = 0;
  ASSERT_TRUE(ProbeFileLength(AsHandle(&whole), &length));
  EXPECT_EQ(length, (uint64_t{1} << 63) - 1);
  EXPECT_EQ(whole.reads_made, 63);

  SimulatedFile empty;
  empty.reads = SimulatedFile::Reads::kAlwaysEmpty;
  ASSERT_TRUE(ProbeFileLength(AsHandle(&empty), &length));
  EXPECT_EQ(length, 0u);
}

// An error is not an answer: a read that fails says nothing of
// where the file ends, so no length is made of it (it was taken for an end).
TEST(ProbeFileLength, FailedReadsGiveNoLength) {
  SimulatedFile damaged;
  damaged.reads = SimulatedFile::Reads::kFail;
  damaged.end_seek_fails = true;
  damaged.length = 5000;
  uint64_t length = 42;
  EXPECT_FALSE(ProbeFileLength(AsHandle(&damaged), &length));
  EXPECT_FALSE(QueryFileLength(AsHandle(&damaged), &length));
  EXPECT_EQ(length, 42u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
}

// A handle that cannot be positioned has no length to give: no made-up value.
TEST(QueryFileLength, FailsWhereNothingCanBePositioned) {
  SimulatedFile pipe;
  pipe.unseekable = true;
  pipe.length = 5000;
  uint64_t length = 42;
  EXPECT_FALSE(QueryFileLength(AsHandle(&pipe), &length));
  EXPECT_EQ(length, 42u);
  EXPECT_NE(GetLastError(), 0u);
}

void* FailingAllocate(size_t) { return nullptr; }

TEST(ProbeBlockMemory, FailsWhenTheProbeBlockCannotBeHad) {
  SimulatedFile file;
  file.length = 5000;
  file.end_seek_fails = true;
  file.position = 8;
  uint64_t length = 42;
  EXPECT_FALSE(QueryFileLength(AsHandle(&file), &length,
                               ProbeBlockMemory{FailingAllocate, std::free}));
  EXPECT_EQ(file.position, 8u);
  EXPECT_EQ(file.reads_made, 0);
}

// The read buffer starts on the first 4096-byte boundary strictly above the
// block's start, and one whole block fits behind it.
uintptr_t g_block_start;
void* PlacedAllocate(size_t size) {
  EXPECT_EQ(size, kProbeBlockSize);
  return reinterpret_cast<void*>(g_block_start);
}
void IgnoreRelease(void*) {}

TEST(ProbeBlockMemory, BufferOnTheBoundaryAboveTheBlock) {
  alignas(4096) static unsigned char arena[3 * 4096 + kProbeBlockSize];
  const ProbeBlockMemory placed{PlacedAllocate, IgnoreRelease};
  for (const uintptr_t skew : {uintptr_t{0}, uintptr_t{1}, uintptr_t{4095}}) {
    g_block_start = reinterpret_cast<uintptr_t>(arena) + 4096 + skew;
    SimulatedFile file;
    file.length = 70000;
    file.end_seek_fails = true;
    EXPECT_EQ(LengthOrAllOnes(&file, placed), 70000u);
    const uintptr_t buffer = reinterpret_cast<uintptr_t>(file.last_buffer);
    EXPECT_EQ(buffer, g_block_start - g_block_start % 4096 + 4096) << skew;
    EXPECT_LE(buffer + 65536, g_block_start + kProbeBlockSize) << skew;
  }
}

}  // namespace
