// Records by erase block (pt_blocks_*): which blocks a patch touches and
// what each becomes, against the patch's meaning; then the driver sequence
// of docs/library.md on a simulated NOR flash, cut by power failures at
// every erase and write, recovered at boot and resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "include/patchtools.h"
#include "tests/unit/library_support.h"

namespace {

// The blocks that the records touch, from the records themselves.
std::set<uint64_t> TouchedBlocks(const std::vector<TestRecord>& records,
                                 uint64_t block_size) {
  std::set<uint64_t> blocks;
  for (const TestRecord& r : records) {
    for (uint64_t b = r.offset / block_size;
         b <= (r.offset + r.data.size() - 1) / block_size; ++b) {
      blocks.insert(b);
    }
  }
  return blocks;
}

// An iterator by blocks over `patch`: pt_blocks_init's over the whole patch
// (piece 0), or pt_blocks_start's, given pieces of `piece` bytes whenever
// it asks. Each piece is given from one buffer, overwritten before the next:
// the iterator must not read a piece after it asked for the next one.
class BlockIterator {
 public:
  BlockIterator(const Bytes& patch, size_t block_size, size_t piece)
      : patch_(patch), piece_(piece) {
    if (piece == 0) {
      mem_.resize(pt_blocks_size());
      status_ = pt_blocks_init(mem_.data(), mem_.size(), patch.data(),
                               patch.size(), block_size, &it_);
    } else {
      mem_.resize(pt_blocks_start_size(block_size));
      status_ = pt_blocks_start(mem_.data(), mem_.size(), block_size, &it_);
    }
  }

  int status() const { return status_; }  // of init or start
  pt_blocks* get() const { return it_; }

  int Next(pt_block* block) {
    for (;;) {
      const int status = pt_blocks_next(it_, block);
      if (status != PT_MORE) return status;
      if (ended_) {
        ADD_FAILURE() << "PT_MORE after the patch's end";
        return PT_E_STATE;
      }
      const size_t n = std::min(piece_, patch_.size() - at_);
      buf_.assign(patch_.begin() + at_, patch_.begin() + at_ + n);
      EXPECT_EQ(pt_blocks_give(it_, buf_.data(), n), PT_OK);
      at_ += n;
      ended_ = n == 0;
    }
  }

 private:
  const Bytes& patch_;
  size_t piece_;
  std::vector<uint8_t> mem_;
  pt_blocks* it_ = nullptr;
  int status_;
  Bytes buf_;
  size_t at_ = 0;
  bool ended_ = false;
};

// The piece sizes that the tests run both forms with: 0, the whole patch.
const size_t kPieces[] = {0, 1, 3, 64, 1000};

// Every block given, laid over `image` (the old contents, whole blocks).
int ApplyByBlocks(const Bytes& patch, size_t block_size, size_t piece,
                  Bytes* image, std::vector<pt_block>* given) {
  BlockIterator it(patch, block_size, piece);
  if (it.status() != PT_OK) return it.status();
  pt_block b;
  int status;
  while ((status = it.Next(&b)) == PT_OK) {
    given->push_back(b);
    Bytes buf(image->begin() + b.offset,
              image->begin() + b.offset + block_size);
    status = pt_blocks_apply(it.get(), buf.data());
    if (status != PT_OK) return status;
    std::copy(buf.begin(), buf.end(), image->begin() + b.offset);
  }
  return status;
}

struct BlocksCase {
  const char* name;
  size_t block_size;
  size_t base_length;
  uint64_t target_length;
  std::vector<TestRecord> records;
  bool checked;
};

// Named in test listings by its name, not its bytes.
void PrintTo(const BlocksCase& c, std::ostream* os) { *os << c.name; }

class BlocksTableTest : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(BlocksTableTest, GivesTheTouchedBlocksAndMakesTheTarget) {
  const BlocksCase& c = GetParam();
  Bytes base(c.base_length);
  for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 7 + 3);
  const Bytes target = ReferenceResult(base, c.target_length, c.records);
  const Bytes classic = ClassicPatch(c.target_length, c.records);
  const Bytes patch = c.checked ? CheckedPatch(classic, base, target) : classic;

  // Whole blocks over the longer of the two, the flash's erased bytes past
  // the base.
  const size_t span = std::max<size_t>(c.base_length, c.target_length);
  Bytes image(
      (span + c.block_size - 1) / c.block_size * c.block_size + c.block_size,
      0xFF);
  std::copy(base.begin(), base.end(), image.begin());
  const Bytes before = image;
  const Bytes old_image = image;

  for (size_t piece : kPieces) {
    SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
    image = old_image;
    std::vector<pt_block> given;
    ASSERT_EQ(ApplyByBlocks(patch, c.block_size, piece, &image, &given),
              PT_END);

    std::set<uint64_t> indices;
    for (size_t i = 0; i < given.size(); ++i) {
      const pt_block& b = given[i];
      if (i > 0) {
        EXPECT_GT(b.index, given[i - 1].index);
      }
      EXPECT_EQ(b.offset, b.index * c.block_size);
      EXPECT_EQ(b.length,
                std::min<uint64_t>(c.block_size, c.target_length - b.offset));
      indices.insert(b.index);
    }
    EXPECT_EQ(indices, TouchedBlocks(c.records, c.block_size));
    EXPECT_TRUE(std::equal(target.begin(), target.end(), image.begin()));
    // Past the target's end nothing changes.
    EXPECT_TRUE(std::equal(image.begin() + c.target_length, image.end(),
                           before.begin() + c.target_length));
  }
}

std::vector<TestRecord> RunOf(uint64_t offset, size_t n, uint8_t first) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = uint8_t(first + i);
  return {{offset, data}};
}

std::vector<TestRecord> Join(std::vector<std::vector<TestRecord>> parts) {
  std::vector<TestRecord> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlocksTableTest,
    ::testing::Values(
        BlocksCase{"NoRecords", 64, 300, 300, {}, false},
        BlocksCase{"OneRecordInsideABlock", 64, 300, 300, RunOf(70, 10, 1),
                   false},
        BlocksCase{"RecordCrossesABoundary", 64, 300, 300, RunOf(60, 10, 1),
                   true},
        BlocksCase{"LongRecordOverFiveBlocks", 64, 400, 400, RunOf(30, 256, 9),
                   false},
        BlocksCase{"SeveralRecordsInOneBlockThenAFarOne", 64, 1000, 1000,
                   Join({RunOf(1, 3, 1), RunOf(10, 5, 2), RunOf(63, 1, 3),
                         RunOf(900, 2, 4)}),
                   true},
        BlocksCase{"RecordsEndAndStartAtABoundary", 64, 300, 300,
                   Join({RunOf(60, 4, 1), RunOf(64, 4, 2)}), false},
        BlocksCase{"BlockOfOneByte", 1, 40, 40,
                   Join({RunOf(3, 5, 1), RunOf(20, 2, 2)}), true},
        BlocksCase{"TargetLongerEndsInsideABlock", 64, 100, 150,
                   RunOf(100, 50, 5), true},
        BlocksCase{"TargetShorterThanTheBase", 64, 500, 130, RunOf(128, 2, 5),
                   false},
        BlocksCase{"FlashSizedBlocks", 4096, 10000, 12000,
                   Join({RunOf(4090, 12, 1), RunOf(10000, 256, 2),
                         RunOf(10256, 256, 3), RunOf(10512, 256, 4),
                         RunOf(10768, 256, 5), RunOf(11024, 256, 6),
                         RunOf(11280, 256, 7), RunOf(11536, 256, 8),
                         RunOf(11792, 208, 9)}),
                   true}),
    [](const ::testing::TestParamInfo<BlocksCase>& info) {
      return std::string(info.param.name);
    });

TEST(BlocksTest, RefusesBadArgumentsAndCallsOutOfOrder) {
  const Bytes patch = ClassicPatch(100, RunOf(10, 4, 1));
  std::vector<uint8_t> mem(pt_blocks_size());
  pt_blocks* it = nullptr;
  for (size_t bad : {size_t{0}, size_t{3}, size_t{4095}, size_t{6144}}) {
    EXPECT_EQ(pt_blocks_init(mem.data(), mem.size(), patch.data(), patch.size(),
                             bad, &it),
              PT_E_ARGUMENT)
        << bad;
    EXPECT_EQ(it, nullptr);
  }
  EXPECT_EQ(pt_blocks_init(mem.data(), mem.size() - 1, patch.data(),
                           patch.size(), 64, &it),
            PT_E_MEMORY);
  EXPECT_EQ(pt_blocks_init(mem.data(), mem.size(), patch.data(), 5, 64, &it),
            PT_E_HEADER);

  ASSERT_EQ(pt_blocks_init(mem.data(), mem.size(), patch.data(), patch.size(),
                           64, &it),
            PT_OK);
  uint8_t buf[64];
  pt_block b;
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_E_STATE);
  ASSERT_EQ(pt_blocks_next(it, &b), PT_OK);
  EXPECT_EQ(pt_blocks_apply(it, nullptr), PT_E_ARGUMENT);
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_OK);
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_OK);  // again, over another buffer
  EXPECT_EQ(pt_blocks_next(it, &b), PT_END);
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_E_STATE);
  EXPECT_EQ(pt_blocks_next(it, nullptr), PT_E_ARGUMENT);
}

TEST(BlocksTest, InPiecesRefusesBadArgumentsAndCallsOutOfOrder) {
  const Bytes base(100, 0x11);
  const std::vector<TestRecord> records = RunOf(10, 4, 1);
  const Bytes patch = CheckedPatch(ClassicPatch(100, records), base,
                                   ReferenceResult(base, 100, records));
  for (size_t bad : {size_t{0}, size_t{3}, size_t{6144}}) {
    EXPECT_EQ(pt_blocks_start_size(bad), 0u) << bad;
  }
  EXPECT_EQ(pt_blocks_start_size(64), pt_blocks_size() + 64 + 8);
  EXPECT_EQ(pt_blocks_start_size(1), pt_blocks_size() + 1 + 1);
  EXPECT_EQ(pt_blocks_start_size(size_t{1} << (sizeof(size_t) * 8 - 1)),
            SIZE_MAX);

  std::vector<uint8_t> mem(pt_blocks_start_size(64));
  pt_blocks* it = nullptr;
  EXPECT_EQ(pt_blocks_start(mem.data(), mem.size(), 48, &it), PT_E_ARGUMENT);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(pt_blocks_start(mem.data(), mem.size() - 1, 64, &it), PT_E_MEMORY);
  EXPECT_EQ(pt_blocks_start(nullptr, mem.size(), 64, &it), PT_E_ARGUMENT);
  ASSERT_EQ(pt_blocks_start(mem.data(), mem.size(), 64, &it), PT_OK);

  pt_patch_info info = PT_PATCH_INFO_INIT;
  uint8_t buf[64];
  pt_block b;
  EXPECT_EQ(pt_blocks_info(it, &info), PT_E_STATE);
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_E_STATE);
  EXPECT_EQ(pt_blocks_next(it, &b), PT_MORE);
  EXPECT_EQ(pt_blocks_give(it, nullptr, 5), PT_E_ARGUMENT);
  ASSERT_EQ(pt_blocks_give(it, patch.data(), 30), PT_OK);
  EXPECT_EQ(pt_blocks_give(it, patch.data() + 30, 5), PT_E_STATE);  // unread
  EXPECT_EQ(pt_blocks_next(it, &b), PT_MORE);  // inside the header
  EXPECT_EQ(pt_blocks_info(it, &info), PT_E_STATE);
  ASSERT_EQ(pt_blocks_give(it, patch.data() + 30, patch.size() - 30), PT_OK);
  // The trailer, after the one record, proves the block: the patch's end
  // is to come.
  ASSERT_EQ(pt_blocks_next(it, &b), PT_MORE);
  EXPECT_EQ(pt_blocks_info(it, &info), PT_OK);
  EXPECT_EQ(info.checked, 1);
  EXPECT_EQ(info.target_length, 100u);
  EXPECT_EQ(info.base_length, 100u);
  EXPECT_EQ(info.base_crc, Crc(base));
  ASSERT_EQ(pt_blocks_give(it, nullptr, 0), PT_OK);
  ASSERT_EQ(pt_blocks_next(it, &b), PT_OK);
  EXPECT_EQ(b.index, 0u);
  EXPECT_EQ(b.length, 64u);
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_OK);
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_OK);  // again
  Bytes expected(64, 0xEE);
  std::copy(records[0].data.begin(), records[0].data.end(),
            expected.begin() + 10);
  EXPECT_EQ(Bytes(buf, buf + 64), expected);
  EXPECT_EQ(pt_blocks_next(it, &b), PT_END);
  EXPECT_EQ(pt_blocks_next(it, &b), PT_END);
  EXPECT_EQ(pt_blocks_apply(it, buf), PT_E_STATE);
  EXPECT_EQ(pt_blocks_give(it, patch.data(), 1), PT_E_STATE);  // after the end

  // An iterator over the whole patch takes no pieces, and knows its header.
  std::vector<uint8_t> whole(pt_blocks_size());
  ASSERT_EQ(pt_blocks_init(whole.data(), whole.size(), patch.data(),
                           patch.size(), 64, &it),
            PT_OK);
  EXPECT_EQ(pt_blocks_give(it, patch.data(), 1), PT_E_STATE);
  pt_patch_info whole_info = PT_PATCH_INFO_INIT;
  EXPECT_EQ(pt_blocks_info(it, &whole_info), PT_OK);
  EXPECT_EQ(whole_info.checked, info.checked);
  EXPECT_EQ(whole_info.target_length, info.target_length);
  EXPECT_EQ(whole_info.header_length, info.header_length);
  EXPECT_EQ(whole_info.base_crc, info.base_crc);
  EXPECT_EQ(whole_info.target_crc, info.target_crc);
  EXPECT_EQ(pt_blocks_info(it, nullptr), PT_E_ARGUMENT);
}

// A block is given only once all its records, and the record after them,
// are checked: a bad record stops the iterator before the block that holds
// it (or the block before, whose end it marks), and the error stays.
TEST(BlocksTest, ABadRecordStopsBeforeItsBlock) {
  struct Case {
    const char* name;
    Bytes patch;
    size_t good_blocks;
    int error;
  };
  const Bytes base(300, 0x11);
  const std::vector<TestRecord> sound =
      Join({RunOf(10, 4, 1), RunOf(100, 4, 2), RunOf(200, 4, 3)});
  const Bytes target = ReferenceResult(base, 300, sound);
  Bytes damaged_trailer = CheckedPatch(ClassicPatch(300, sound), base, target);
  damaged_trailer[damaged_trailer.size() - 10] ^= 1;
  const Case cases[] = {
      {"beyond the target in the first record",
       ClassicPatch(300, RunOf(299, 4, 1)), 0, PT_E_RANGE},
      {"overlap in the second block",
       ClassicPatch(
           300, Join({RunOf(10, 4, 1), RunOf(100, 4, 2), RunOf(102, 4, 3)})),
       1, PT_E_ORDER},
      {"beyond the target",
       ClassicPatch(
           300, Join({RunOf(10, 4, 1), RunOf(100, 4, 2), RunOf(298, 4, 3)})),
       1, PT_E_RANGE},
      {"cut inside the last record",
       [] {
         Bytes p = ClassicPatch(
             300, Join({RunOf(10, 4, 1), RunOf(100, 4, 2), RunOf(200, 4, 3)}));
         p.pop_back();
         return p;
       }(),
       1, PT_E_TRUNCATED},
      {"damaged trailer", damaged_trailer, 2, PT_E_TRAILER},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      BlockIterator it(c.patch, 64, piece);
      ASSERT_EQ(it.status(), PT_OK);
      pt_block b;
      for (size_t i = 0; i < c.good_blocks; ++i) {
        ASSERT_EQ(it.Next(&b), PT_OK);
      }
      uint8_t buf[64];
      EXPECT_EQ(it.Next(&b), c.error);
      EXPECT_EQ(it.Next(&b), c.error);
      EXPECT_EQ(pt_blocks_apply(it.get(), buf), c.error);
    }
  }
}

// What an iterator gives: each block with the bytes laid over a buffer of
// 0xEE, then the status that ended it.
struct Walk {
  std::vector<std::tuple<uint64_t, uint64_t, size_t, Bytes>> blocks;
  int end;
};

Walk WalkAll(const Bytes& patch, size_t block_size, size_t piece) {
  Walk w;
  BlockIterator it(patch, block_size, piece);
  w.end = it.status();
  if (w.end != PT_OK) return w;
  pt_block b;
  while ((w.end = it.Next(&b)) == PT_OK) {
    Bytes buf(block_size, 0xEE);
    EXPECT_EQ(pt_blocks_apply(it.get(), buf.data()), PT_OK);
    w.blocks.emplace_back(b.index, b.offset, b.length, buf);
  }
  return w;
}

// Damaged and cut patches: the form in pieces gives the blocks, and stops
// with the error, of the whole patch in memory, at every fault.
TEST(BlocksTest, InPiecesAsWholeForEveryDamageAndCut) {
  std::mt19937 random(9);
  Bytes base(700);
  for (uint8_t& x : base) x = uint8_t(random());
  // Records that end at a block's end with the next one at the next
  // block's start, cross a boundary, span blocks, and end the target.
  const std::vector<TestRecord> records =
      Join({RunOf(5, 3, 1), RunOf(58, 6, 2), RunOf(64, 2, 3), RunOf(120, 8, 4),
            RunOf(200, 56, 5), RunOf(300, 256, 6), RunOf(640, 60, 7),
            RunOf(700, 60, 8)});
  const Bytes target = ReferenceResult(base, 760, records);
  const Bytes classic = ClassicPatch(target.size(), records);
  for (const Bytes& patch : {classic, CheckedPatch(classic, base, target)}) {
    std::vector<Bytes> variants;
    for (size_t at = 0; at < patch.size(); ++at) {
      Bytes damaged = patch;
      damaged[at] ^= uint8_t(1 + random() % 255);
      variants.push_back(damaged);
    }
    for (size_t n = 0; n < patch.size(); ++n) {
      variants.emplace_back(patch.begin(), patch.begin() + n);
    }
    variants.push_back(patch);
    for (size_t v = 0; v < variants.size(); ++v) {
      const Walk whole = WalkAll(variants[v], 64, 0);
      // A header cut short is pt_blocks_init's to refuse; in pieces, the
      // first pt_blocks_next's.
      for (size_t piece : {size_t{1}, size_t{7}, size_t{100}}) {
        const Walk pieces = WalkAll(variants[v], 64, piece);
        ASSERT_EQ(pieces.end, whole.end) << "variant " << v << ", " << piece;
        ASSERT_TRUE(pieces.blocks == whole.blocks)
            << "variant " << v << ", " << piece;
      }
    }
  }
}

// A checked patch may say its target is up to 2^64 - 1 bytes long: blocks at
// the top of that space are given once each, and the iteration ends. A
// classic patch that long is refused at its header.
TEST(BlocksTest, TheLastBlocksOfTheSixtyFourBitSpace) {
  constexpr uint64_t kTop = ~uint64_t{0};  // the longest target
  constexpr size_t kSize = 64;
  struct Case {
    const char* name;
    std::vector<TestRecord> records;
    std::vector<uint64_t> blocks;  // counted down from the last one
  };
  const Case cases[] = {
      {"inside the last block", RunOf(kTop - 20, 8, 1), {0}},
      {"ending at the target's end", RunOf(kTop - 5, 5, 1), {0}},
      {"crossing into the last block", RunOf(kTop - 69, 10, 1), {1, 0}},
      {"in the last two blocks",
       Join({RunOf(kTop - 100, 4, 1), RunOf(kTop - 10, 4, 2)}),
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The envelope's target length is what the walk checks records by;
    // the base and target CRCs are not read by the iterator.
    Bytes patch = CheckedPatch(ClassicPatch(kTop, c.records), Bytes(), Bytes());
    for (int i = 0; i < 8; ++i) patch[24 + i] = 0xFF;
    const uint32_t header_crc = IndependentCrc32(patch.data(), 36);
    for (int i = 0; i < 4; ++i) patch[36 + i] = uint8_t(header_crc >> (8 * i));

    for (size_t piece : kPieces) {
      SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
      BlockIterator it(patch, kSize, piece);
      ASSERT_EQ(it.status(), PT_OK);
      const uint64_t last = kTop / kSize;
      std::vector<uint64_t> given;
      Bytes laid;
      pt_block b;
      int status = PT_OK;
      // Bounded: without an end the loop would go round for ever.
      while (given.size() <= c.blocks.size() &&
             (status = it.Next(&b)) == PT_OK) {
        given.push_back(last - b.index);
        EXPECT_EQ(b.offset, b.index * kSize);
        EXPECT_EQ(b.length, b.index == last ? kSize - 1 : kSize);
        Bytes buf(kSize, 0xEE);
        ASSERT_EQ(pt_blocks_apply(it.get(), buf.data()), PT_OK);
        laid.insert(laid.end(), buf.begin(), buf.end());
      }
      EXPECT_EQ(given, c.blocks);
      ASSERT_EQ(status, PT_END);
      EXPECT_EQ(it.Next(&b), PT_END);
      // What was laid: each record's bytes where it says, nothing else.
      const uint64_t first = (last - c.blocks.front()) * kSize;
      Bytes expected(laid.size(), 0xEE);
      for (const TestRecord& r : c.records) {
        std::copy(r.data.begin(), r.data.end(),
                  expected.begin() + (r.offset - first));
      }
      EXPECT_EQ(laid, expected);
    }
  }

  const Bytes classic = ClassicPatch(kTop, RunOf(kTop - 20, 8, 1));
  std::vector<uint8_t> mem(pt_blocks_size());
  pt_blocks* it = nullptr;
  EXPECT_EQ(pt_blocks_init(mem.data(), mem.size(), classic.data(),
                           classic.size(), kSize, &it),
            PT_E_SIGNATURE);
}

// ---- A NOR flash with 4 KiB erase blocks, and a driver over it ----------

constexpr size_t kBlock = 4096;

enum class Cut {
  kLose,  // the operation in progress does not happen
  kTear,  // it happens in part: some bytes written, or partly erased
};

struct PowerFailure {};

struct Flash {
  Bytes bytes;
  long operations = 0;  // erases and writes, counted from 0
  long cut_at = -1;
  Cut mode = Cut::kLose;
  std::mt19937 random{7};
  long bad_programs = 0;

  explicit Flash(size_t blocks) : bytes(blocks * kBlock, 0xFF) {}

  // Counts an operation; true if power fails during it.
  bool Fails() { return operations++ == cut_at; }

  void Erase(size_t block) {
    uint8_t* b = &bytes[block * kBlock];
    if (Fails()) {
      if (mode == Cut::kTear) {
        for (size_t i = 0; i < kBlock; ++i) b[i] |= uint8_t(random());
      }
      throw PowerFailure();
    }
    std::memset(b, 0xFF, kBlock);
  }

  void Write(size_t offset, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (bytes[offset + i] != 0xFF) ++bad_programs;
    }
    if (Fails()) {
      if (mode == Cut::kTear) {
        const size_t landed = random() % (n + 1);
        for (size_t i = 0; i < landed; ++i) bytes[offset + i] &= data[i];
        if (landed < n)
          bytes[offset + landed] &= data[landed] | uint8_t(random());
      }
      throw PowerFailure();
    }
    for (size_t i = 0; i < n; ++i) bytes[offset + i] &= data[i];
  }
};

// The driver's status: a log of 16-byte entries in blocks of their own,
// each with its CRC-32, so that a torn entry is seen and ignored.
enum : uint8_t { kScratchValid = 1, kDone = 2 };

struct Status {
  bool any = false;
  uint8_t kind = 0;
  uint32_t block = 0;
  uint32_t crc = 0;
};

class Driver {
 public:
  // Flash layout: [0, image_blocks) the image, then the scratch block, then
  // the status log.
  Driver(Flash* flash, size_t image_blocks, size_t status_blocks)
      : flash_(flash),
        scratch_(image_blocks),
        status_at_((image_blocks + 1) * kBlock),
        status_end_(status_at_ + status_blocks * kBlock) {}

  // What a boot does: reads the status, repairs the block it names, then
  // applies the blocks after it, with the patch whole in memory (piece 0)
  // or read from its staging area in pieces of `piece` bytes. Throws
  // PowerFailure when power fails.
  void Boot(const Bytes& patch, size_t piece) {
    const Status s = ReadStatus();
    if (s.any && s.kind == kScratchValid &&
        pt_crc32(0, &flash_->bytes[s.block * kBlock], kBlock) != s.crc) {
      Bytes copy(flash_->bytes.begin() + scratch_ * kBlock,
                 flash_->bytes.begin() + (scratch_ + 1) * kBlock);
      flash_->Erase(s.block);
      flash_->Write(s.block * kBlock, copy.data(), kBlock);
    }
    BlockIterator it(patch, kBlock, piece);
    ASSERT_EQ(it.status(), PT_OK);
    pt_block b;
    int status;
    while ((status = it.Next(&b)) == PT_OK) {
      if (s.any && b.index <= s.block) continue;  // done before the cut
      const size_t at = size_t(b.index) * kBlock;
      // (1) the block in RAM, the records laid over it
      Bytes ram(flash_->bytes.begin() + at,
                flash_->bytes.begin() + at + kBlock);
      ASSERT_EQ(pt_blocks_apply(it.get(), ram.data()), PT_OK);
      const uint32_t crc = pt_crc32(0, ram.data(), kBlock);
      // (2) into scratch, then the status that says so
      flash_->Erase(scratch_);
      flash_->Write(scratch_ * kBlock, ram.data(), kBlock);
      WriteStatus(kScratchValid, uint32_t(b.index), crc);
      // (3) the block itself
      flash_->Erase(size_t(b.index));
      flash_->Write(at, ram.data(), kBlock);
      // (4) the checkpoint
      WriteStatus(kDone, uint32_t(b.index), crc);
    }
    ASSERT_EQ(status, PT_END);
  }

 private:
  Status ReadStatus() const {
    Status s;
    for (size_t at = status_at_; at < status_end_; at += 16) {
      const uint8_t* e = &flash_->bytes[at];
      uint32_t block, crc, check;
      std::memcpy(&block, e + 4, 4);
      std::memcpy(&crc, e + 8, 4);
      std::memcpy(&check, e + 12, 4);
      if (pt_crc32(0, e, 12) != check) continue;  // torn, or never written
      s = {true, e[0], block, crc};
    }
    return s;
  }

  void WriteStatus(uint8_t kind, uint32_t block, uint32_t crc) {
    // After the last slot that was touched at all: a torn entry is not
    // written over.
    size_t at = status_end_;
    while (at > status_at_ &&
           std::all_of(&flash_->bytes[at - 16], &flash_->bytes[at],
                       [](uint8_t x) { return x == 0xFF; })) {
      at -= 16;
    }
    ASSERT_LT(at, status_end_) << "the status log is full";
    uint8_t e[16] = {kind, 0, 0, 0};
    std::memcpy(e + 4, &block, 4);
    std::memcpy(e + 8, &crc, 4);
    const uint32_t check = pt_crc32(0, e, 12);
    std::memcpy(e + 12, &check, 4);
    flash_->Write(at, e, 16);
  }

  Flash* flash_;
  size_t scratch_;
  size_t status_at_;
  size_t status_end_;
};

struct Update {
  Bytes base;
  Bytes target;
  Bytes patch;
  size_t image_blocks;
};

// A base of `length` bytes, a target that differs in scattered runs (some
// across block boundaries) and ends `grow` bytes later or earlier.
Update MakeUpdate(size_t length, long grow, int runs, uint32_t seed) {
  std::mt19937 random(seed);
  Update u;
  u.base.resize(length);
  for (uint8_t& x : u.base) x = uint8_t(random());
  u.target = u.base;
  u.target.resize(size_t(long(length) + grow));
  for (size_t i = length; i < u.target.size(); ++i) {
    u.target[i] = uint8_t(random());
  }
  for (int r = 0; r < runs; ++r) {
    const size_t at = random() % u.target.size();
    const size_t n = std::min<size_t>(1 + random() % 600, u.target.size() - at);
    for (size_t i = at; i < at + n; ++i) u.target[i] = uint8_t(random());
  }
  const std::vector<TestRecord> records = RecordsBetween(u.base, u.target);
  // The reference: the base with each record's bytes at its offset.
  EXPECT_EQ(ReferenceResult(u.base, u.target.size(), records), u.target);
  u.patch =
      CheckedPatch(ClassicPatch(u.target.size(), records), u.base, u.target);
  u.image_blocks = (std::max(length, u.target.size()) + kBlock - 1) / kBlock;
  return u;
}

constexpr size_t kStatusBlocks = 4;

Flash FreshFlash(const Update& u) {
  Flash f(u.image_blocks + 1 + kStatusBlocks);
  std::copy(u.base.begin(), u.base.end(), f.bytes.begin());
  return f;
}

// Boots until the update completes, power failing at each operation in
// `cuts` (counted from the first boot's first operation), then checks the
// image.
void RunWithCuts(const Update& u, const std::vector<long>& cuts, Cut mode,
                 uint32_t seed, size_t piece) {
  Flash flash = FreshFlash(u);
  const Bytes untouched = flash.bytes;
  flash.mode = mode;
  flash.random.seed(seed);
  Driver driver(&flash, u.image_blocks, kStatusBlocks);
  size_t next_cut = 0;
  for (int boots = 0;; ++boots) {
    ASSERT_LT(boots, 100);
    flash.operations = 0;
    flash.cut_at = next_cut < cuts.size() ? cuts[next_cut] : -1;
    try {
      driver.Boot(u.patch, piece);
      if (::testing::Test::HasFatalFailure()) return;
      break;
    } catch (const PowerFailure&) {
      ++next_cut;
    }
  }
  EXPECT_EQ(flash.bad_programs, 0) << "a write into bytes not erased";
  const Bytes image(flash.bytes.begin(), flash.bytes.begin() + u.target.size());
  EXPECT_EQ(image, u.target);
  pt_patch_info info;
  std::memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  ASSERT_EQ(pt_peek_header(u.patch.data(), u.patch.size(), &info), PT_OK);
  EXPECT_EQ(Crc(image), info.target_crc);
  // Past the target, inside the image, nothing changed.
  const size_t image_end = u.image_blocks * kBlock;
  EXPECT_TRUE(std::equal(flash.bytes.begin() + u.target.size(),
                         flash.bytes.begin() + image_end,
                         untouched.begin() + u.target.size()));
}

long OperationsWithoutCut(const Update& u) {
  Flash flash = FreshFlash(u);
  Driver driver(&flash, u.image_blocks, kStatusBlocks);
  driver.Boot(u.patch, 0);
  return flash.operations;
}

TEST(EraseBlockPowerCutTest, SmallUpdateCutAtEveryOperation) {
  struct Case {
    const char* name;
    size_t length;
    long grow;
  };
  const Case cases[] = {
      {"same length", 3 * kBlock + 100, 0},
      {"longer, into a new block", 2 * kBlock + 100, long(kBlock) + 50},
      {"shorter", 3 * kBlock, -long(kBlock) - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Update u = MakeUpdate(c.length, c.grow, 6, 11);
    const long total = OperationsWithoutCut(u);
    ASSERT_GT(total, 8);
    // The patch whole in memory, and read in pieces of 777 bytes.
    for (size_t piece : {size_t{0}, size_t{777}}) {
      for (Cut mode : {Cut::kLose, Cut::kTear}) {
        for (long k = 0; k < total; ++k) {
          SCOPED_TRACE(::testing::Message()
                       << "cut at operation " << k
                       << (mode == Cut::kTear ? " (torn)" : "")
                       << ", pieces of " << piece);
          RunWithCuts(u, {k}, mode, uint32_t(k), piece);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Several cuts in one update, the later ones often during the recovery.
TEST(EraseBlockPowerCutTest, LargeUpdateRandomCuts) {
  const Update u = MakeUpdate(64 * kBlock + 1000, 3000, 60, 5);
  const long total = OperationsWithoutCut(u);
  std::mt19937 random(3);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<long> cuts;
    const int n = 1 + int(random() % 3);
    for (int i = 0; i < n; ++i) {
      // Counted from each boot's start: early cuts fall into the recovery.
      cuts.push_back(long(random() % (i == 0 ? total : 6)));
    }
    const Cut mode = trial % 2 ? Cut::kTear : Cut::kLose;
    // Every other pair of trials reads the patch in pieces of 4 KiB.
    const size_t piece = trial % 4 < 2 ? 0 : kBlock;
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    RunWithCuts(u, cuts, mode, uint32_t(trial), piece);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
