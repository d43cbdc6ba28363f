// The hole map and the reader over it, on simulated files whose holes hold
// bytes that a read would see: a zero where such a byte stands shows that the
// hole was not read.
#include "files/file_holes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/unit/fake_platform.h"

namespace {

constexpr uint64_t kLength = 3 << 20;

class HoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.assign(kLength, 0xEE);  // what a hole must never show
    file_.length = kLength;
    file_.content = content_.data();
    file_.regular = true;
    file_.reports_ranges = true;
    // Data at the start, in the middle across 1 MiB, and at the end.
    file_.data = {
        {0, 4096}, {(1 << 20) - 8192, (1 << 20) + 100}, {kLength - 1, kLength}};
    for (const auto& range : file_.data) {
      for (uint64_t p = range.start; p < range.end; ++p) {
        content_[p] = static_cast<uint8_t>(p * 7 + 1);
      }
    }
  }

  // Every byte, read front to back in pieces of `piece`.
  std::vector<uint8_t> ReadWhole(uint32_t piece) {
    HoleAwareReader reader(AsHandle(&file_), kLength);
    std::vector<uint8_t> bytes(kLength + piece);
    uint64_t at = 0;
    for (;;) {
      DWORD delivered = 0;
      EXPECT_TRUE(reader.Read(at, bytes.data() + at, piece, &delivered));
      at += delivered;
      if (delivered < piece) break;
    }
    bytes.resize(at);
    return bytes;
  }

  // The bytes with every hole as zeros.
  std::vector<uint8_t> Expected() const {
    std::vector<uint8_t> expected(kLength, 0);
    for (const auto& range : file_.data) {
      for (uint64_t p = range.start; p < range.end; ++p)
        expected[p] = content_[p];
    }
    return expected;
  }

  std::vector<uint8_t> content_;
  SimulatedFile file_;
};

TEST_F(HoleTest, HolesReadAsZerosWithoutAReadOfThem) {
  for (uint32_t piece : {1000u, 65536u, 1u << 20}) {
    SCOPED_TRACE(piece);
    file_.reads_made = 0;
    file_.position = 0;
    EXPECT_EQ(ReadWhole(piece), Expected());
    // Only the data is read: a read per piece of each range, one more where
    // a piece ends inside it, and the last read, which finds the end.
    int most = 1;
    for (const auto& range : file_.data) {
      most +=
          static_cast<int>((range.end - range.start + piece - 1) / piece) + 1;
    }
    EXPECT_LE(file_.reads_made, most);
  }
}

TEST_F(HoleTest, RangesAnsweredOneAtATimeGiveTheSameMap) {
  file_.ranges_per_answer = 1;
  EXPECT_EQ(ReadWhole(65536), Expected());
  EXPECT_GE(file_.range_queries, 3);
}

TEST_F(HoleTest, WithoutRangesEveryByteIsReadFrontToBack) {
  // Not a regular file, or a file system that does not say: all data, and
  // the reads follow each other without a seek, as a pipe needs.
  for (bool regular : {true, false}) {
    SCOPED_TRACE(regular);
    file_.regular = regular;
    file_.reports_ranges = false;
    file_.position = 0;
    file_.seeks = 0;
    EXPECT_EQ(ReadWhole(65536), content_);
    EXPECT_EQ(file_.seeks, 0);
  }
}

TEST_F(HoleTest, MapSaysWhereEachHoleEnds) {
  HoleMap holes(AsHandle(&file_), kLength);
  const struct {
    uint64_t offset;
    bool hole;
    uint64_t end;
  } cases[] = {
      {0, false, 4096},
      {4095, false, 4096},
      {4096, true, (1 << 20) - 8192},
      {(1 << 20) + 99, false, (1 << 20) + 100},
      {(1 << 20) + 100, true, kLength - 1},
      {kLength - 1, false, kLength},
  };
  for (const auto& c : cases) {
    const HoleMap::Extent extent = holes.At(c.offset);
    EXPECT_EQ(extent.hole, c.hole) << c.offset;
    EXPECT_EQ(extent.end, c.end) << c.offset;
  }
  // Behind the length there are no holes: reads find the end.
  EXPECT_FALSE(holes.At(kLength).hole);
}

TEST_F(HoleTest, RangesOutOfOrderAreNotTrusted) {
  file_.data = {{1 << 20, (1 << 20) + 10}, {0, 4096}};
  EXPECT_EQ(ReadWhole(65536), content_);
}

// A hole counts only inside the size that the file's metadata
// gives now, and only while that size covers the length measured. A /proc
// file gives 0 and reports no data (the POSIX layer then finds none), a
// file cut short gives less than was measured, and a size that cannot be
// had says nothing: every byte is read, none is taken for a zero.
TEST_F(HoleTest, SizeBelowTheLengthMeasuredMakesEveryByteRead) {
  const struct {
    int64_t recorded_size;
    bool size_unknown;
    bool reports_data;
  } cases[] = {
      {0, false, false},            // /proc/version
      {kLength - 1, false, true},   // cut short by one byte
      {kLength / 2, false, false},  // cut short, no data reported
      {-1, true, true},             // no size to be had
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded_size);
    file_.recorded_size = c.recorded_size;
    file_.size_unknown = c.size_unknown;
    if (!c.reports_data) file_.data.clear();
    file_.position = 0;
    EXPECT_EQ(ReadWhole(65536), content_);
  }
}

TEST_F(HoleTest, FileCutShortAfterItsHolesWereAnsweredIsCaught) {
  HoleAwareReader reader(AsHandle(&file_), kLength);
  std::vector<uint8_t> bytes(kLength);
  DWORD delivered = 0;
  ASSERT_TRUE(reader.Read(0, bytes.data(), kLength, &delivered));
  uint64_t size = 0;
  EXPECT_TRUE(reader.holes().HolesStillStand(&size));
  // Cut where it was a hole: its zeros were taken, but the file no longer
  // holds them.
  file_.recorded_size = kLength - 4096;
  EXPECT_FALSE(reader.holes().HolesStillStand(&size));
  EXPECT_EQ(size, kLength - 4096);
  // A file read as a whole took no byte for a zero: nothing to catch, its
  // reads told where it ended.
  file_.reports_ranges = false;
  file_.position = 0;
  HoleAwareReader whole(AsHandle(&file_), kLength);
  ASSERT_TRUE(whole.Read(0, bytes.data(), 4096, &delivered));
  EXPECT_TRUE(whole.holes().HolesStillStand(&size));
}

// Read through to an end: every byte comes once, in order, holes as null
// pieces that were never read; how it ends depends on where the file ends
// against the length the caller knows.
TEST_F(HoleTest, ReadThroughHolesEndsWhereTheFileDoes) {
  struct Taken {
    std::vector<uint8_t> bytes;
    int holes = 0;
  };
  const struct {
    const char* what;
    ReadThroughHoles::Stop stop;
    bool length_known;
    uint64_t length;  // what the caller knows
    uint64_t from;
    ReadThroughHoles::Result result;
    uint64_t at;  // where it stops
  } cases[] = {
      {"to the end, as measured", ReadThroughHoles::kAtTheEnd, true, kLength, 0,
       ReadThroughHoles::kDone, kLength},
      {"to the end, no length known", ReadThroughHoles::kAtTheEnd, false, 0,
       5000, ReadThroughHoles::kDone, kLength},
      {"to the end of a file longer than measured", ReadThroughHoles::kAtTheEnd,
       true, kLength - 1000, 0, ReadThroughHoles::kGoesOn, kLength - 1},
      {"to the end of a file shorter than measured",
       ReadThroughHoles::kAtTheEnd, true, kLength + 1000, 0,
       ReadThroughHoles::kDone, kLength},
      {"to a length inside the file", ReadThroughHoles::kAtLength, true,
       (1 << 20) + 50, 100, ReadThroughHoles::kDone, (1 << 20) + 50},
      {"to a length behind the file's end", ReadThroughHoles::kAtLength, true,
       kLength + 1000, 0, ReadThroughHoles::kEndedEarly, kLength},
  };
  const std::vector<uint8_t> expected = Expected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_.position = 0;
    HoleAwareReader reader(
        AsHandle(&file_),
        c.length_known && c.length < kLength ? c.length : kLength);
    std::vector<uint8_t> buffer(200000);
    Taken taken;
    ReadThroughHoles through;
    through.stop = c.stop;
    through.length_known = c.length_known;
    through.length = c.length;
    through.buffer = buffer.data();
    through.buffer_size = static_cast<uint32_t>(buffer.size());
    through.user = &taken;
    through.take = [](void* user, uint64_t, const uint8_t* bytes,
                      uint64_t count) {
      Taken* const t = static_cast<Taken*>(user);
      if (bytes == nullptr) {
        ++t->holes;
        t->bytes.insert(t->bytes.end(), count, 0);
      } else {
        t->bytes.insert(t->bytes.end(), bytes, bytes + count);
      }
    };
    uint64_t at = c.from;
    EXPECT_EQ(through.Run(&reader, &at), c.result);
    if (c.result == ReadThroughHoles::kGoesOn) continue;
    EXPECT_EQ(at, c.at);
    EXPECT_GT(taken.holes, 0);
    ASSERT_EQ(taken.bytes.size(), c.at - c.from);
    EXPECT_TRUE(std::equal(taken.bytes.begin(), taken.bytes.end(),
                           expected.begin() + static_cast<ptrdiff_t>(c.from)));
  }
}

}  // namespace
