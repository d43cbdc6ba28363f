// The library's applier against the meaning of a patch: the patch fed in
// pieces of every size, both forms, every mode, a small and a large window;
// then damaged patches, refused calls, the header, the record iterator, and
// two appliers in two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "include/patchtools.h"
#include "tests/unit/library_support.h"

namespace {

struct Shape {
  const char* name;
  Bytes base;
  uint64_t target_length;
  std::vector<TestRecord> records;
};

Bytes RandomBytes(size_t n, std::mt19937* random) {
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((*random)());
  return bytes;
}

Shape FromTarget(const char* name, Bytes base, const Bytes& target) {
  return {name, base, target.size(), RecordsBetween(base, target)};
}

// The shapes that matter to a window: records everywhere, records far
// apart, records across the base's end, none at all.
std::vector<Shape> Shapes() {
  std::mt19937 random(28);
  std::vector<Shape> shapes;
  {
    // Thousands of short edits, some adjacent, some runs longer than 256.
    const Bytes base = RandomBytes(300000, &random);
    Bytes target = base;
    for (int i = 0; i < 3000; ++i) {
      const size_t at = random() % (target.size() - 600);
      const size_t n = i % 50 == 0 ? 300 + random() % 300 : 1 + random() % 12;
      for (size_t k = 0; k < n; ++k) target[at + k] ^= 0x5A;
    }
    shapes.push_back(FromTarget("many_records", base, target));
  }
  {
    // A few records in megabytes of zeros, at both ends.
    const Bytes base(4 << 20, 0);
    shapes.push_back(Shape{"sparse",
                           base,
                           base.size(),
                           {{0, {1, 2, 3}},
                            {1 << 20, Bytes(256, 7)},
                            {(1 << 20) + 256, Bytes(256, 8)},
                            {(3 << 20) + 5, {9}},
                            {base.size() - 2, {4, 4}}}});
  }
  {
    Bytes base = RandomBytes(70000, &random);
    Bytes target = base;
    target.resize(75000);
    for (size_t i = 65000; i < target.size(); ++i) target[i] = 0xC3;
    shapes.push_back(FromTarget("grows", base, target));
    Bytes shorter(base.begin(), base.begin() + 50000);
    shorter[49999] ^= 1;
    shapes.push_back(FromTarget("shrinks", base, shorter));
  }
  shapes.push_back(Shape{"header_only", RandomBytes(9000, &random), 8000, {}});
  shapes.push_back(Shape{"empty_target", RandomBytes(100, &random), 0, {}});
  {
    Bytes base = RandomBytes(5000, &random);
    Bytes target = base;
    for (size_t i = 512; i < 512 + 4 * 256; ++i) target[i] ^= 0xFF;
    shapes.push_back(FromTarget("full_records_back_to_back", base, target));
  }
  return shapes;
}

const std::vector<Shape>& AllShapes() {
  static const std::vector<Shape> shapes = Shapes();
  return shapes;
}

struct Mode {
  const char* name;
  unsigned flags;
};

const Mode kModes[] = {
    {"into_output", 0},
    {"in_place", PT_IN_PLACE},
    {"in_place_without_crc", PT_IN_PLACE | PT_NO_CRC},
    {"check_only", PT_CHECK_ONLY},
    {"check_only_in_place", PT_CHECK_ONLY | PT_IN_PLACE},
};

// shape index, piece size (0: random), large window, checked form
class ApplierPieces
    : public ::testing::TestWithParam<std::tuple<size_t, size_t, bool, bool>> {
};

TEST_P(ApplierPieces, GivesTheTargetAndItsCrcInEveryMode) {
  const Shape& shape = AllShapes()[std::get<0>(GetParam())];
  const size_t piece = std::get<1>(GetParam());
  const bool large_window = std::get<2>(GetParam());
  const bool checked = std::get<3>(GetParam());
  const Bytes expected =
      ReferenceResult(shape.base, shape.target_length, shape.records);
  const Bytes classic = ClassicPatch(shape.target_length, shape.records);
  const Bytes patch =
      checked ? CheckedPatch(classic, shape.base, expected) : classic;
  std::vector<uint8_t> memory(pt_applier_size() + 1 +
                              (large_window ? 65536 + 13 : 0));
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    MemoryTarget target;
    target.base = shape.base;
    target.in_place = mode.flags & PT_IN_PLACE;
    if (target.in_place) target.output = shape.base;
    const pt_target_ops ops = MemoryTarget::Ops();
    const pt_apply_options options = {sizeof options, mode.flags, 0, 0, 0};
    pt_applier* a = nullptr;
    // An odd address: the caller's memory needs no alignment.
    ASSERT_EQ(pt_applier_init(memory.data() + 1, memory.size() - 1, &ops,
                              &target, &options, &a),
              PT_OK);
    uint32_t crc = 1;
    ASSERT_EQ(FeedInPieces(a, patch, piece, &crc), PT_OK);
    const bool sums = !(mode.flags & PT_NO_CRC);
    EXPECT_EQ(crc, sums ? Crc(expected) : 0u);
    if (mode.flags & PT_CHECK_ONLY) {
      EXPECT_EQ(target.writes, 0);
      EXPECT_EQ(target.output, target.in_place ? shape.base : Bytes());
    } else {
      EXPECT_TRUE(target.output == expected);
      EXPECT_EQ(target.final_length, shape.target_length);
      EXPECT_EQ(target.syncs, 1);
    }
    EXPECT_TRUE(target.writes_in_order);
    EXPECT_TRUE(target.identity_seen);
    EXPECT_FALSE(target.wrote_before_identity);
    // In place without a CRC-32 the base is not read at all.
    if (!sums && target.in_place) {
      EXPECT_EQ(target.reads, 0);
    }
    // Checkpoints move forward and end at the end of both.
    ASSERT_FALSE(target.checkpoints.empty());
    for (size_t i = 1; i < target.checkpoints.size(); ++i) {
      EXPECT_LE(target.checkpoints[i - 1].first, target.checkpoints[i].first);
      EXPECT_LE(target.checkpoints[i - 1].second, target.checkpoints[i].second);
    }
    EXPECT_EQ(target.checkpoints.back(),
              std::make_pair(uint64_t{patch.size()}, shape.target_length));
    uint64_t patch_done = 0, target_done = 0, target_length = 0;
    ASSERT_EQ(pt_progress(a, &patch_done, &target_done, &target_length), PT_OK);
    EXPECT_EQ(patch_done, patch.size());
    EXPECT_EQ(target_done, shape.target_length);
    EXPECT_EQ(target_length, shape.target_length);
  }
}

std::string PiecesName(
    const ::testing::TestParamInfo<ApplierPieces::ParamType>& info) {
  const size_t piece = std::get<1>(info.param);
  return std::string(AllShapes()[std::get<0>(info.param)].name) + "_" +
         (piece == 0 ? std::string("random") : std::to_string(piece)) +
         (std::get<2>(info.param) ? "_large_window" : "_small_window") +
         (std::get<3>(info.param) ? "_checked" : "_classic");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ApplierPieces,
                         ::testing::Combine(::testing::Range<size_t>(0, 7),
                                            ::testing::Values(1, 7, 4096, 0),
                                            ::testing::Bool(),
                                            ::testing::Bool()),
                         PiecesName);

// A small checked patch and what applying it gives, for the damage cases.
struct Fixture {
  Bytes base;
  Bytes target;
  Bytes classic;
  Bytes checked;
  Fixture() {
    for (int i = 0; i < 3000; ++i) base.push_back(static_cast<uint8_t>(i * 7));
    target = base;
    for (int i = 100; i < 140; ++i) target[i] = 0xEE;
    target[2000] = 1;
    target.insert(target.end(), {1, 2, 3, 4});
    classic = ClassicPatch(target.size(), RecordsBetween(base, target));
    checked = CheckedPatch(classic, base, target);
  }
};

struct Outcome {
  int status;
  int writes;
  MemoryTarget target;
};

Outcome Apply(const Bytes& base, const Bytes& patch, unsigned flags = 0,
              size_t piece = 0) {
  Outcome outcome;
  outcome.target.base = base;
  outcome.target.in_place = flags & PT_IN_PLACE;
  if (outcome.target.in_place) outcome.target.output = base;
  const pt_target_ops ops = MemoryTarget::Ops();
  const pt_apply_options options = {sizeof options, flags, 0, 0, 0};
  std::vector<uint8_t> memory(pt_applier_size() + 4096);
  pt_applier* a = nullptr;
  EXPECT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, &outcome.target,
                            &options, &a),
            PT_OK);
  uint32_t crc = 0;
  outcome.status = FeedInPieces(a, patch, piece, &crc);
  outcome.writes = outcome.target.writes;
  // A failed applier stays failed.
  if (outcome.status != PT_OK) {
    const uint8_t byte = 0;
    EXPECT_EQ(pt_feed(a, &byte, 1, nullptr), outcome.status);
    EXPECT_EQ(pt_finish(a, &crc), outcome.status);
  }
  return outcome;
}

void Store32(Bytes* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The header's CRC made right again after a change, so that the change
// itself is what the applier meets.
void ResealHeader(Bytes* checked) {
  Store32(checked, 36, IndependentCrc32(checked->data(), 36));
}

TEST(CheckedPatch, EachDamageIsRefusedWithItsReason) {
  const Fixture f;
  const size_t trailer = f.checked.size() - 24;
  struct Case {
    const char* what;
    void (*damage)(Bytes*, size_t trailer);
    int status;
    bool before_any_write;
  } cases[] = {
      {"CR LF turned LF in the signature",
       [](Bytes* p, size_t) { p->erase(p->begin() + 3); }, PT_E_SIGNATURE,
       true},
      {"LF turned CR LF in the signature",
       [](Bytes* p, size_t) { p->insert(p->begin() + 4, 0x0D); },
       PT_E_SIGNATURE, true},
      {"the eighth bit cleared", [](Bytes* p, size_t) { (*p)[7] &= 0x7F; },
       PT_E_SIGNATURE, true},
      {"a byte of the header changed", [](Bytes* p, size_t) { (*p)[20] ^= 1; },
       PT_E_ENVELOPE, true},
      {"version 2",
       [](Bytes* p, size_t) {
         (*p)[8] = 2;
         ResealHeader(p);
       },
       PT_E_UNSUPPORTED, true},
      {"a flag this library does not know",
       [](Bytes* p, size_t) {
         (*p)[10] = 1;
         ResealHeader(p);
       },
       PT_E_UNSUPPORTED, true},
      {"the classic header's length differs from the envelope's",
       [](Bytes* p, size_t) { (*p)[40] ^= 1; }, PT_E_ENVELOPE, true},
      {"a data byte changed",
       [](Bytes* p, size_t) { (*p)[40 + 8 + 9 + 3] ^= 0x10; }, PT_E_TRAILER,
       false},
      {"the trailer's classic length changed",
       [](Bytes* p, size_t t) { (*p)[t + 8] ^= 1; }, PT_E_TRAILER, false},
      {"the trailer's own CRC changed",
       [](Bytes* p, size_t t) { (*p)[t + 23] ^= 1; }, PT_E_TRAILER, false},
      {"a byte after the trailer", [](Bytes* p, size_t) { p->push_back(0); },
       PT_E_TRAILING, false},
      {"the trailer missing", [](Bytes* p, size_t t) { p->resize(t); },
       PT_E_TRUNCATED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes patch = f.checked;
    c.damage(&patch, trailer);
    for (const size_t piece : {size_t{1}, size_t{0}}) {
      const Outcome outcome = Apply(f.base, patch, 0, piece);
      EXPECT_EQ(outcome.status, c.status) << pt_strerror(outcome.status);
      if (c.before_any_write) {
        EXPECT_EQ(outcome.writes, 0);
      }
    }
  }
}

// Nothing written, nothing read: the record walk alone.
constexpr unsigned kWalkOnly = PT_CHECK_ONLY | PT_IN_PLACE | PT_NO_CRC;

// A checked patch cut at any byte is refused; a classic one only where the
// cut falls inside a field.
TEST(CutPatch, IsRefusedUnlessClassicAndBetweenRecords) {
  const Fixture f;
  for (size_t cut = 0; cut < f.checked.size(); ++cut) {
    const Bytes patch(f.checked.begin(), f.checked.begin() + cut);
    const int status = Apply(f.base, patch, kWalkOnly).status;
    EXPECT_EQ(status, cut < 48 ? PT_E_HEADER : PT_E_TRUNCATED) << cut;
  }
  std::vector<size_t> boundaries = {8};
  pt_records* it = nullptr;
  std::vector<uint8_t> memory(pt_records_size());
  ASSERT_EQ(pt_records_init(memory.data(), memory.size(), f.classic.data(),
                            f.classic.size(), &it),
            PT_OK);
  pt_record record;
  while (pt_records_next(it, &record) == PT_OK) {
    boundaries.push_back(record.patch_offset + 9 + record.length);
  }
  for (size_t cut = 0; cut < f.classic.size(); ++cut) {
    const Bytes patch(f.classic.begin(), f.classic.begin() + cut);
    const int status = Apply(f.base, patch, kWalkOnly).status;
    const bool boundary = std::find(boundaries.begin(), boundaries.end(),
                                    cut) != boundaries.end();
    EXPECT_EQ(status, boundary  ? PT_OK
                      : cut < 8 ? PT_E_HEADER
                                : PT_E_TRUNCATED)
        << cut;
  }
}

TEST(ClassicPatch, UnsoundRecordsAreRefusedBeforeTheirBytesAreWritten) {
  const Bytes base(1000, 0x11);
  struct Case {
    const char* what;
    std::vector<TestRecord> records;
    int status;
  } cases[] = {
      {"overlap", {{10, {1, 2, 3}}, {12, {4}}}, PT_E_ORDER},
      {"out of order", {{500, {1}}, {100, {2}}}, PT_E_ORDER},
      {"one byte beyond the target", {{999, {1, 2}}}, PT_E_RANGE},
      {"offset beyond the target", {{5000, {1}}}, PT_E_RANGE},
      {"the all-ones offset", {{~uint64_t{0}, {1}}}, PT_E_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const unsigned flags : {0u, unsigned{PT_IN_PLACE | PT_NO_CRC}}) {
      const Outcome outcome = Apply(base, ClassicPatch(1000, c.records), flags);
      EXPECT_EQ(outcome.status, c.status);
      // Only the record before the fault may have been written.
      for (size_t i = 0; i < outcome.target.output.size(); ++i) {
        if (outcome.target.output[i] != 0x11) {
          EXPECT_LT(i, c.records[0].offset + c.records[0].data.size());
        }
      }
    }
  }
}

TEST(ClassicPatch, ABaseTooShortForTheKeptBytesIsRefused) {
  const Bytes base(100, 3);
  // Records cover 100..199 except 150: that byte would come from the base.
  const std::vector<TestRecord> records = {{100, Bytes(50, 1)},
                                           {151, Bytes(49, 2)}};
  for (const unsigned flags :
       {0u, unsigned{PT_IN_PLACE}, unsigned{PT_CHECK_ONLY}}) {
    EXPECT_EQ(Apply(base, ClassicPatch(200, records), flags).status,
              PT_E_BASE_SHORT);
  }
  // A header alone asking for more than the base has.
  EXPECT_EQ(Apply(base, ClassicPatch(101, {})).status, PT_E_BASE_SHORT);
  EXPECT_EQ(Apply(base, ClassicPatch(100, {})).status, PT_OK);
}

TEST(CheckedPatch, AWrongBaseShowsInTheResultsCrc) {
  const Fixture f;
  Bytes other = f.base;
  other[5] ^= 1;
  EXPECT_EQ(Apply(other, f.checked).status, PT_E_TARGET_CRC);
  EXPECT_EQ(Apply(other, f.checked, PT_CHECK_ONLY).status, PT_E_TARGET_CRC);
  // Without a CRC-32 nothing can tell.
  EXPECT_EQ(Apply(other, f.checked, PT_IN_PLACE | PT_NO_CRC).status, PT_OK);
}

TEST(CheckedPatch, IdentityComesBeforeAnyReadOrWriteAndMayRefuse) {
  const Fixture f;
  MemoryTarget target;
  target.base = f.base;
  target.refuse = 1;
  const pt_target_ops ops = MemoryTarget::Ops();
  std::vector<uint8_t> memory(pt_applier_size());
  pt_applier* a = nullptr;
  ASSERT_EQ(
      pt_applier_init(memory.data(), memory.size(), &ops, &target, nullptr, &a),
      PT_OK);
  pt_patch_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(pt_applier_info(a, &info), PT_E_STATE);
  size_t consumed = 0;
  EXPECT_EQ(pt_feed(a, f.checked.data(), f.checked.size(), &consumed),
            PT_E_REFUSED);
  EXPECT_EQ(consumed, 48u);
  EXPECT_EQ(target.reads + target.writes, 0);
  EXPECT_EQ(target.info.checked, 1);
  EXPECT_EQ(target.info.base_length, f.base.size());
  EXPECT_EQ(target.info.base_crc, Crc(f.base));
  EXPECT_EQ(target.info.target_length, f.target.size());
  EXPECT_EQ(target.info.target_crc, Crc(f.target));
  EXPECT_EQ(target.info.header_length, 48u);
  ASSERT_EQ(pt_applier_info(a, &info), PT_OK);
  EXPECT_EQ(info.target_crc, Crc(f.target));
}

TEST(Applier, RequireCheckedRefusesAClassicPatch) {
  const Fixture f;
  EXPECT_EQ(Apply(f.base, f.classic, PT_REQUIRE_CHECKED).status,
            PT_E_NOT_CHECKED);
  EXPECT_EQ(Apply(f.base, f.checked, PT_REQUIRE_CHECKED).status, PT_OK);
}

TEST(Applier, AFailedWriteStopsItForGood) {
  const Fixture f;
  MemoryTarget target;
  target.base = f.base;
  target.fail_write_at = 0;
  const pt_target_ops ops = MemoryTarget::Ops();
  std::vector<uint8_t> memory(pt_applier_size());
  pt_applier* a = nullptr;
  ASSERT_EQ(
      pt_applier_init(memory.data(), memory.size(), &ops, &target, nullptr, &a),
      PT_OK);
  uint32_t crc = 0;
  EXPECT_EQ(FeedInPieces(a, f.classic, 100, &crc), PT_E_WRITE);
  EXPECT_EQ(pt_finish(a, &crc), PT_E_WRITE);
}

// A callback that calls pt_finish or pt_feed on its own applier is refused
// with PT_E_STATE, never given a CRC of a result still being written, and
// the run that called it goes on to the right result.
struct ReenteringTarget {
  MemoryTarget target;
  pt_applier* applier = nullptr;
  std::vector<int> finish_statuses;
  std::vector<int> feed_statuses;
  std::vector<uint32_t> finish_crcs;
  std::vector<size_t> feed_consumed;

  void CallIn() {
    uint32_t crc = 12345;
    finish_statuses.push_back(pt_finish(applier, &crc));
    finish_crcs.push_back(crc);
    const uint8_t more[16] = {};
    size_t consumed = 99;
    feed_statuses.push_back(pt_feed(applier, more, sizeof more, &consumed));
    feed_consumed.push_back(consumed);
  }
  static ReenteringTarget* Of(void* user) {
    return static_cast<ReenteringTarget*>(user);
  }
  static int Read(void* user, uint64_t offset, void* buf, size_t n,
                  size_t* got) {
    Of(user)->CallIn();
    return MemoryTarget::Read(&Of(user)->target, offset, buf, n, got);
  }
  static int Write(void* user, uint64_t offset, const void* bytes, size_t n) {
    Of(user)->CallIn();
    return MemoryTarget::Write(&Of(user)->target, offset, bytes, n);
  }
  static int SetLength(void* user, uint64_t length) {
    Of(user)->CallIn();
    return MemoryTarget::SetLength(&Of(user)->target, length);
  }
  static int Sync(void* user) {
    Of(user)->CallIn();
    return MemoryTarget::Sync(&Of(user)->target);
  }
  static int Checkpoint(void* user, uint64_t patch_offset,
                        uint64_t target_offset) {
    Of(user)->CallIn();
    return MemoryTarget::Checkpoint(&Of(user)->target, patch_offset,
                                    target_offset);
  }
  static int Identity(void* user, const pt_patch_info* info) {
    Of(user)->CallIn();
    return MemoryTarget::Identity(&Of(user)->target, info);
  }
};

TEST(Applier, ACallFromInsideItsOwnCallbackIsRefused) {
  const Fixture f;
  struct Case {
    const char* name;
    void (*set)(pt_target_ops*);
  };
  const Case cases[] = {
      {"read", [](pt_target_ops* o) { o->read = ReenteringTarget::Read; }},
      {"write", [](pt_target_ops* o) { o->write = ReenteringTarget::Write; }},
      {"set_length",
       [](pt_target_ops* o) { o->set_length = ReenteringTarget::SetLength; }},
      {"sync", [](pt_target_ops* o) { o->sync = ReenteringTarget::Sync; }},
      {"checkpoint",
       [](pt_target_ops* o) { o->checkpoint = ReenteringTarget::Checkpoint; }},
      {"identity",
       [](pt_target_ops* o) { o->identity = ReenteringTarget::Identity; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReenteringTarget r;
    r.target.base = f.base;
    // The other callbacks are the plain ones, over the same target.
    pt_target_ops ops = NoOps();
    ops.read = [](void* u, uint64_t o, void* b, size_t n, size_t* g) {
      return MemoryTarget::Read(&ReenteringTarget::Of(u)->target, o, b, n, g);
    };
    ops.write = [](void* u, uint64_t o, const void* b, size_t n) {
      return MemoryTarget::Write(&ReenteringTarget::Of(u)->target, o, b, n);
    };
    ops.set_length = [](void* u, uint64_t n) {
      return MemoryTarget::SetLength(&ReenteringTarget::Of(u)->target, n);
    };
    ops.sync = [](void* u) {
      return MemoryTarget::Sync(&ReenteringTarget::Of(u)->target);
    };
    ops.checkpoint = [](void* u, uint64_t p, uint64_t t) {
      return MemoryTarget::Checkpoint(&ReenteringTarget::Of(u)->target, p, t);
    };
    ops.identity = [](void* u, const pt_patch_info* i) {
      return MemoryTarget::Identity(&ReenteringTarget::Of(u)->target, i);
    };
    c.set(&ops);
    std::vector<uint8_t> memory(pt_applier_size());
    ASSERT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, &r, nullptr,
                              &r.applier),
              PT_OK);
    uint32_t crc = 0;
    EXPECT_EQ(FeedInPieces(r.applier, f.checked, 700, &crc), PT_OK);
    EXPECT_EQ(crc, Crc(f.target));
    EXPECT_EQ(r.target.output, f.target);
    ASSERT_FALSE(r.finish_statuses.empty());
    for (size_t i = 0; i < r.finish_statuses.size(); ++i) {
      EXPECT_EQ(r.finish_statuses[i], PT_E_STATE);
      EXPECT_EQ(r.finish_crcs[i], 0u);
      EXPECT_EQ(r.feed_statuses[i], PT_E_STATE);
      EXPECT_EQ(r.feed_consumed[i], 0u);
    }
    // Finished: what comes after is out of order, as usual.
    EXPECT_EQ(pt_finish(r.applier, &crc), PT_E_STATE);
  }
}

TEST(Applier, RefusesWhatItCannotWorkWith) {
  std::vector<uint8_t> memory(pt_applier_size());
  pt_target_ops ops = MemoryTarget::Ops();
  pt_applier* a = nullptr;
  pt_apply_options options = {sizeof options, 0, 0, 0, 0};
  EXPECT_EQ(pt_applier_init(memory.data(), memory.size() - 1, &ops, nullptr,
                            nullptr, &a),
            PT_E_MEMORY);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(pt_applier_init(nullptr, memory.size(), &ops, nullptr, nullptr, &a),
            PT_E_ARGUMENT);
  options.flags = 0x100;
  EXPECT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, nullptr,
                            &options, &a),
            PT_E_ARGUMENT);
  options.struct_size = 1;
  options.flags = 0;
  EXPECT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, nullptr,
                            &options, &a),
            PT_E_STRUCT);
  // In place the length must be set; into an output the base must be read.
  options = {sizeof options, PT_IN_PLACE, 0, 0, 0};
  ops.set_length = nullptr;
  EXPECT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, nullptr,
                            &options, &a),
            PT_E_ARGUMENT);
  ops = MemoryTarget::Ops();
  ops.read = nullptr;
  EXPECT_EQ(
      pt_applier_init(memory.data(), memory.size(), &ops, nullptr, nullptr, &a),
      PT_E_ARGUMENT);
  options = {sizeof options, PT_IN_PLACE | PT_NO_CRC, 0, 0, 0};
  EXPECT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, nullptr,
                            &options, &a),
            PT_OK);
  // A caller built against an older, shorter pt_target_ops: the callbacks
  // it lacks are taken as null.
  ops = MemoryTarget::Ops();
  ops.struct_size = offsetof(pt_target_ops, sync);
  MemoryTarget target;
  target.base = Bytes(10, 1);
  ASSERT_EQ(
      pt_applier_init(memory.data(), memory.size(), &ops, &target, nullptr, &a),
      PT_OK);
  uint32_t crc = 0;
  EXPECT_EQ(FeedInPieces(a, ClassicPatch(10, {{3, {9}}}), 0, &crc), PT_OK);
  EXPECT_EQ(target.syncs, 0);
  EXPECT_FALSE(target.identity_seen);
}

// A base whose runs of zeros the zeros callback names, as a sparse file's
// holes: which bytes were read and written, on top of MemoryTarget.
struct SparseTarget {
  MemoryTarget memory;
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // [start, end), in order
  std::vector<std::pair<uint64_t, uint64_t>> read, written;

  static SparseTarget* Of(void* user) {
    return static_cast<SparseTarget*>(user);
  }
  static int Zeros(void* user, uint64_t offset, uint64_t* start,
                   uint64_t* count) {
    *count = 0;
    for (const auto& run : Of(user)->runs) {
      if (offset < run.second) {
        *start = std::max(offset, run.first);
        *count = run.second - *start;
        break;
      }
    }
    return 0;
  }
  static int Read(void* user, uint64_t offset, void* buf, size_t n,
                  size_t* got) {
    const int status =
        MemoryTarget::Read(&Of(user)->memory, offset, buf, n, got);
    Of(user)->read.push_back({offset, offset + *got});
    return status;
  }
  static int Write(void* user, uint64_t offset, const void* bytes, size_t n) {
    Of(user)->written.push_back({offset, offset + n});
    return MemoryTarget::Write(&Of(user)->memory, offset, bytes, n);
  }
  static int SetLength(void* user, uint64_t length) {
    return MemoryTarget::SetLength(&Of(user)->memory, length);
  }
  static pt_target_ops Ops() {
    pt_target_ops ops = NoOps();
    ops.read = Read;
    ops.write = Write;
    ops.set_length = SetLength;
    ops.zeros = Zeros;
    return ops;
  }
};

// Runs of zeros are summed without a read, and a new output or the base in
// place gets no write there but around the records that fall in them.
TEST(Applier, RunsOfZerosAreSummedWithoutReadingOrWriting) {
  constexpr uint64_t kMiB = 1 << 20;
  const struct {
    const char* name;
    uint64_t base_length;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t target_length;
    std::vector<TestRecord> records;
  } cases[] = {
      // Data at both ends, a long run between that no record reaches.
      {"records_only_in_data",
       3 * kMiB,
       {{70000, 3 * kMiB - 70000}},
       3 * kMiB,
       {{10, {1, 2}}, {69999, {3, 3}}, {3 * kMiB - 1, {4}}}},
      // Records at a run's start, close together, alone in its middle, and
      // across its end into data.
      {"records_in_a_run",
       3 * kMiB,
       {{4096, 2 * kMiB}, {2 * kMiB + 8192, 3 * kMiB}},
       3 * kMiB,
       {{4096, Bytes(256, 5)},
        {4096 + 300, {6}},
        {kMiB + 7, {7, 7, 7}},
        {2 * kMiB - 3, {8, 8, 8, 8, 8, 8}},
        {2 * kMiB + 9000, {9}}}},
      // A base of zeros cut short by the target, and one the target
      // lengthens with records behind its end.
      {"shorter_target", 2 * kMiB, {{0, 2 * kMiB}}, kMiB + 5, {{kMiB, {1}}}},
      {"longer_target", kMiB, {{0, kMiB}}, kMiB + 2, {{kMiB - 1, {2, 2, 2}}}},
  };
  const Mode modes[] = {{"into_output", 0},
                        {"in_place", PT_IN_PLACE},
                        {"check_only", PT_CHECK_ONLY}};
  for (const auto& c : cases) {
    Bytes base(c.base_length, 0);
    for (uint64_t at = 0; at < base.size(); ++at) {
      base[at] = static_cast<uint8_t>(at % 251 + 1);
    }
    for (const auto& run : c.runs) {
      std::fill(base.begin() + run.first, base.begin() + run.second, 0);
    }
    const Bytes expected = ReferenceResult(base, c.target_length, c.records);
    // A written byte in a run lies between a record's start there and the
    // end of the last record in the same run.
    const auto written_may_hold = [&](uint64_t at) {
      for (const auto& run : c.runs) {
        if (at < run.first || at >= run.second) continue;
        uint64_t first = ~uint64_t{0}, last = 0;
        for (const TestRecord& r : c.records) {
          if (r.offset + r.data.size() > run.first && r.offset < run.second) {
            first = std::min<uint64_t>(first, std::max(r.offset, run.first));
            last = std::max<uint64_t>(last, r.offset + r.data.size());
          }
        }
        return first <= at && at < last;
      }
      return true;
    };
    for (const Mode& mode : modes) {
      for (const size_t window : {size_t{0}, size_t{kMiB}}) {
        SCOPED_TRACE(std::string(c.name) + " " + mode.name +
                     (window != 0 ? " large_window" : " small_window"));
        SparseTarget target;
        target.runs = c.runs;
        target.memory.base = base;
        target.memory.in_place = mode.flags & PT_IN_PLACE;
        if (target.memory.in_place) target.memory.output = base;
        const pt_target_ops ops = SparseTarget::Ops();
        const pt_apply_options options = {sizeof options, mode.flags, 0, 0, 0};
        std::vector<uint8_t> memory(pt_applier_size() + window);
        pt_applier* a = nullptr;
        ASSERT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, &target,
                                  &options, &a),
                  PT_OK);
        uint32_t crc = 0;
        ASSERT_EQ(
            FeedInPieces(a, ClassicPatch(c.target_length, c.records), 0, &crc),
            PT_OK);
        EXPECT_EQ(crc, Crc(expected));
        if (!(mode.flags & PT_CHECK_ONLY)) {
          EXPECT_TRUE(target.memory.output == expected);
        } else {
          EXPECT_TRUE(target.written.empty());
        }
        for (const auto& range : target.read) {
          for (const auto& run : c.runs) {
            EXPECT_FALSE(range.first < run.second && run.first < range.second)
                << "read [" << range.first << ", " << range.second << ")";
          }
        }
        for (const auto& range : target.written) {
          for (uint64_t at = range.first; at < range.second; ++at) {
            ASSERT_TRUE(written_may_hold(at)) << "wrote byte " << at;
          }
        }
      }
    }
  }
}

// With room for two blocks or more, windows are whole 4 KiB blocks: every
// read and write of a new output starts on a block.
TEST(Applier, LargeWindowsAreWholeBlocks) {
  SparseTarget target;
  target.memory.base = Bytes(300000, 3);
  const pt_target_ops ops = SparseTarget::Ops();
  for (const size_t room : {size_t{8192}, size_t{65536 + 13}}) {
    SCOPED_TRACE(room);
    target.read.clear();
    target.written.clear();
    target.memory.output.clear();
    std::vector<uint8_t> memory(pt_applier_size() + room);
    pt_applier* a = nullptr;
    ASSERT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, &target,
                              nullptr, &a),
              PT_OK);
    uint32_t crc = 0;
    ASSERT_EQ(FeedInPieces(a, ClassicPatch(300000, {{5000, {1}}}), 0, &crc),
              PT_OK);
    ASSERT_GT(target.written.size(), 2u);
    for (const auto& range : target.read) EXPECT_EQ(range.first % 4096, 0u);
    for (const auto& range : target.written) EXPECT_EQ(range.first % 4096, 0u);
  }
}

TEST(Applier, ZerosCallbackFailuresAndNeeds) {
  std::vector<uint8_t> memory(pt_applier_size());
  SparseTarget target;
  target.memory.base = Bytes(1000, 0);
  pt_target_ops ops = SparseTarget::Ops();
  pt_applier* a = nullptr;
  // Into a new output, the length of a run left unwritten must be set.
  ops.set_length = nullptr;
  EXPECT_EQ(
      pt_applier_init(memory.data(), memory.size(), &ops, &target, nullptr, &a),
      PT_E_ARGUMENT);
  ops = SparseTarget::Ops();
  ops.zeros = [](void*, uint64_t, uint64_t*, uint64_t*) { return 1; };
  ASSERT_EQ(
      pt_applier_init(memory.data(), memory.size(), &ops, &target, nullptr, &a),
      PT_OK);
  uint32_t crc = 0;
  EXPECT_EQ(FeedInPieces(a, ClassicPatch(1000, {{500, {1}}}), 0, &crc),
            PT_E_READ);
  EXPECT_TRUE(target.written.empty());
}

TEST(PeekHeader, ReadsBothFormsFromTheirFirstBytes) {
  const Fixture f;
  pt_patch_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(pt_peek_header(f.classic.data(), 8, &info), PT_OK);
  EXPECT_EQ(info.checked, 0);
  EXPECT_EQ(info.target_length, f.target.size());
  EXPECT_EQ(info.header_length, 8u);
  EXPECT_EQ(pt_peek_header(f.classic.data(), 7, &info), PT_E_HEADER);
  EXPECT_EQ(pt_peek_header(f.checked.data(), PT_PEEK_BYTES - 1, &info),
            PT_E_HEADER);
  ASSERT_EQ(pt_peek_header(f.checked.data(), PT_PEEK_BYTES, &info), PT_OK);
  EXPECT_EQ(info.checked, 1);
  EXPECT_EQ(info.base_crc, Crc(f.base));
  EXPECT_EQ(info.base_length, f.base.size());
  EXPECT_EQ(info.target_crc, Crc(f.target));
  Bytes damaged = f.checked;
  damaged[30] ^= 4;
  EXPECT_EQ(pt_peek_header(damaged.data(), damaged.size(), &info),
            PT_E_ENVELOPE);
  // A caller's older, shorter struct is filled only as far as it reaches.
  struct {
    pt_patch_info info;
    uint32_t guard;
  } short_info;
  std::memset(&short_info, 0xAB, sizeof short_info);
  short_info.info.struct_size = offsetof(pt_patch_info, base_length);
  ASSERT_EQ(
      pt_peek_header(f.checked.data(), f.checked.size(), &short_info.info),
      PT_OK);
  EXPECT_EQ(short_info.info.header_length, 48u);
  EXPECT_EQ(short_info.info.base_crc, 0xABABABABu);
}

TEST(Records, ComeOutAsTheyWentInForBothForms) {
  const Fixture f;
  const std::vector<TestRecord> expected = RecordsBetween(f.base, f.target);
  for (const Bytes* patch : {&f.classic, &f.checked}) {
    std::vector<uint8_t> memory(pt_records_size() + 3);
    pt_records* it = nullptr;
    ASSERT_EQ(pt_records_init(memory.data() + 3, memory.size() - 3,
                              patch->data(), patch->size(), &it),
              PT_OK);
    pt_patch_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(pt_records_info(it, &info), PT_OK);
    uint64_t at = info.header_length;
    size_t i = 0;
    pt_record record;
    int status;
    while ((status = pt_records_next(it, &record)) == PT_OK) {
      ASSERT_LT(i, expected.size());
      EXPECT_EQ(record.offset, expected[i].offset);
      EXPECT_EQ(Bytes(record.data, record.data + record.length),
                expected[i].data);
      EXPECT_EQ(record.patch_offset, at);
      at += 9 + record.length;
      ++i;
    }
    EXPECT_EQ(status, PT_END);
    EXPECT_EQ(i, expected.size());
    EXPECT_EQ(pt_records_next(it, &record), PT_END);
  }
  // A checked patch's records are proved by its trailer, at the end.
  Bytes damaged = f.checked;
  damaged[48 + 9] ^= 1;
  std::vector<uint8_t> memory(pt_records_size());
  pt_records* it = nullptr;
  ASSERT_EQ(pt_records_init(memory.data(), memory.size(), damaged.data(),
                            damaged.size(), &it),
            PT_OK);
  pt_record record;
  int status;
  while ((status = pt_records_next(it, &record)) == PT_OK) {
  }
  EXPECT_EQ(status, PT_E_TRAILER);
}

struct Walked {
  std::vector<TestRecord> records;
  std::vector<uint64_t> patch_offsets;
  int status;
  // What pt_records_fault said once the walk ended, and the data bytes of
  // the record at fault that it pointed to.
  int fault_status;
  pt_fault fault;
  Bytes fault_data;
};

// The records of `patch` given in pieces of `piece` bytes (the whole of it
// at once when 0), and where the walk ended.
Walked WalkInPieces(const Bytes& patch, size_t piece) {
  std::vector<uint8_t> memory(pt_records_size());
  pt_records* it = nullptr;
  EXPECT_EQ(pt_records_start(memory.data(), memory.size(), &it), PT_OK);
  Walked walked;
  size_t at = 0;
  pt_record record;
  for (;;) {
    walked.status = pt_records_next(it, &record);
    if (walked.status == PT_OK) {
      walked.records.push_back(
          {record.offset, Bytes(record.data, record.data + record.length)});
      walked.patch_offsets.push_back(record.patch_offset);
      continue;
    }
    if (walked.status != PT_MORE) break;
    const size_t n =
        piece == 0 ? patch.size() - at : std::min(piece, patch.size() - at);
    EXPECT_EQ(pt_records_give(it, patch.data() + at, n), PT_OK);
    at += n;
  }
  walked.fault = PT_FAULT_INIT;
  walked.fault_status = pt_records_fault(it, &walked.fault);
  if (walked.fault.data != nullptr) {
    walked.fault_data.assign(walked.fault.data,
                             walked.fault.data + walked.fault.data_read);
  }
  return walked;
}

TEST(Records, InPiecesAreThoseOfThePatchInMemory) {
  const Fixture f;
  Bytes data_damaged = f.checked;
  data_damaged[48 + 9] ^= 1;
  Bytes top_bit = f.classic;
  top_bit[7] |= 0x80;
  Bytes out_of_order =
      ClassicPatch(100, {{50, Bytes(3, 1)}, {10, Bytes(3, 2)}});
  const struct {
    const char* name;
    const Bytes& patch;
  } patches[] = {{"classic", f.classic},
                 {"checked", f.checked},
                 {"a checked patch's data byte damaged", data_damaged},
                 {"a target length with the top bit set", top_bit},
                 {"records out of order", out_of_order}};
  for (const auto& p : patches) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> memory(pt_records_size());
    pt_records* it = nullptr;
    Walked whole;
    whole.status = pt_records_init(memory.data(), memory.size(), p.patch.data(),
                                   p.patch.size(), &it);
    pt_record record;
    while (whole.status == PT_OK &&
           (whole.status = pt_records_next(it, &record)) == PT_OK) {
      whole.records.push_back(
          {record.offset, Bytes(record.data, record.data + record.length)});
      whole.patch_offsets.push_back(record.patch_offset);
    }
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{300}, size_t{0}}) {
      SCOPED_TRACE(piece);
      const Walked walked = WalkInPieces(p.patch, piece);
      EXPECT_EQ(walked.status, whole.status) << pt_strerror(walked.status);
      ASSERT_EQ(walked.records.size(), whole.records.size());
      for (size_t i = 0; i < walked.records.size(); ++i) {
        EXPECT_EQ(walked.records[i].offset, whole.records[i].offset);
        EXPECT_EQ(walked.records[i].data, whole.records[i].data);
        EXPECT_EQ(walked.patch_offsets[i], whole.patch_offsets[i]);
      }
    }
  }
  // A patch that ends inside its header; calls out of order.
  EXPECT_EQ(WalkInPieces(Bytes(5, 0), 2).status, PT_E_HEADER);
  std::vector<uint8_t> memory(pt_records_size());
  pt_records* it = nullptr;
  ASSERT_EQ(pt_records_start(memory.data(), memory.size(), &it), PT_OK);
  pt_patch_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(pt_records_info(it, &info), PT_E_STATE);
  ASSERT_EQ(pt_records_give(it, f.classic.data(), 20), PT_OK);
  EXPECT_EQ(pt_records_give(it, f.classic.data() + 20, 20), PT_E_STATE);
  ASSERT_EQ(pt_records_init(memory.data(), memory.size(), f.classic.data(),
                            f.classic.size(), &it),
            PT_OK);
  EXPECT_EQ(pt_records_give(it, f.classic.data(), 1), PT_E_STATE);
}

Bytes Cut(Bytes bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

TEST(Records, AFaultSaysWhereAndWhatOfTheRecordCame) {
  // Header 0..7; a record at 8 (offset 10, 3 bytes) to 20; one at 20
  // (offset 50, 2 bytes) to 31.
  const Bytes two = ClassicPatch(100, {{10, {1, 2, 3}}, {50, {4, 5}}});
  Bytes all_ones = ClassicPatch(100, {{10, {1, 2, 3}}});
  PutLittleEndian(&all_ones, ~uint64_t{0}, 8);
  Bytes top_bit = two;
  top_bit[7] |= 0x80;
  const Bytes base(100, 0);
  const Bytes checked = CheckedPatch(two, base, Bytes(100, 1));
  Bytes trailer_damaged = checked;
  trailer_damaged[40 + 31 + 10] ^= 1;
  const uint64_t none = ~uint64_t{0};
  const struct {
    const char* name;
    Bytes patch;
    int code;
    uint64_t patch_offset, record_index, record_start;
    size_t fields_read;
    uint64_t offset;
    size_t length;
    uint64_t covered_to;
    Bytes data;
  } cases[] = {
      {"cut inside the header",
       Bytes(5, 0),
       PT_E_HEADER,
       5,
       0,
       5,
       0,
       none,
       0,
       0,
       {}},
      {"a damaged signature",
       top_bit,
       PT_E_SIGNATURE,
       8,
       0,
       8,
       0,
       none,
       0,
       0,
       {}},
      {"cut inside an offset",
       Cut(two, 23),
       PT_E_TRUNCATED,
       23,
       1,
       20,
       3,
       0xFFFFFFFFFF000032,
       0,
       13,
       {}},
      {"cut before a length code",
       Cut(two, 28),
       PT_E_TRUNCATED,
       28,
       1,
       20,
       8,
       50,
       0,
       13,
       {}},
      {"cut inside the data",
       Cut(two, 30),
       PT_E_TRUNCATED,
       30,
       1,
       20,
       9,
       50,
       2,
       13,
       {4}},
      {"beyond the target",
       ClassicPatch(100, {{10, {1, 2, 3}}, {99, {4, 5}}}),
       PT_E_RANGE,
       20,
       1,
       20,
       9,
       99,
       2,
       13,
       {}},
      {"out of order",
       ClassicPatch(100, {{10, {1, 2, 3}}, {11, {4}}}),
       PT_E_ORDER,
       20,
       1,
       20,
       9,
       11,
       1,
       13,
       {}},
      {"a classic offset of all ones",
       all_ones,
       PT_E_RANGE,
       20,
       1,
       20,
       8,
       none,
       0,
       13,
       {}},
      {"a checked patch without its trailer",
       Cut(checked, 40 + 31),
       PT_E_TRUNCATED,
       71,
       2,
       71,
       0,
       none,
       0,
       52,
       {}},
      {"a checked patch's trailer damaged",
       trailer_damaged,
       PT_E_TRAILER,
       95,
       2,
       71,
       8,
       none,
       0,
       52,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{0}}) {
      SCOPED_TRACE(piece);
      // The fault must not depend on how the bytes were cut up.
      const Walked seen = WalkInPieces(c.patch, piece);
      EXPECT_EQ(seen.status, c.code) << pt_strerror(seen.status);
      ASSERT_EQ(seen.fault_status, PT_OK);
      const pt_fault& f = seen.fault;
      EXPECT_EQ(f.struct_size, sizeof f);
      EXPECT_EQ(f.code, c.code);
      EXPECT_EQ(f.patch_offset, c.patch_offset);
      EXPECT_EQ(f.record_index, c.record_index);
      EXPECT_EQ(f.record_start, c.record_start);
      EXPECT_EQ(f.fields_read, c.fields_read);
      EXPECT_EQ(f.offset, c.offset);
      EXPECT_EQ(f.length, c.length);
      EXPECT_EQ(f.covered_to, c.covered_to);
      EXPECT_EQ(seen.fault_data, c.data);
    }
  }
}

TEST(Records, AFaultIsOnlyThereAfterOne) {
  const Bytes patch = ClassicPatch(100, {{10, {1, 2, 3}}});
  std::vector<uint8_t> memory(pt_records_size());
  pt_records* it = nullptr;
  ASSERT_EQ(pt_records_init(memory.data(), memory.size(), patch.data(),
                            patch.size(), &it),
            PT_OK);
  pt_fault fault = PT_FAULT_INIT;
  pt_record record;
  EXPECT_EQ(pt_records_fault(it, &fault), PT_E_STATE);
  EXPECT_EQ(pt_records_next(it, &record), PT_OK);
  EXPECT_EQ(pt_records_next(it, &record), PT_END);
  EXPECT_EQ(pt_records_fault(it, &fault), PT_E_STATE);
  EXPECT_EQ(pt_records_fault(nullptr, &fault), PT_E_ARGUMENT);
  EXPECT_EQ(pt_records_fault(it, nullptr), PT_E_ARGUMENT);

  // A caller's struct that stops early gets the fields it has, no more.
  const Bytes cut = Cut(patch, 12);
  ASSERT_EQ(pt_records_init(memory.data(), memory.size(), cut.data(),
                            cut.size(), &it),
            PT_OK);
  EXPECT_EQ(pt_records_next(it, &record), PT_E_TRUNCATED);
  struct {
    pt_fault fault;
    uint64_t after;
  } shorter;
  std::memset(&shorter, 0xAB, sizeof shorter);
  shorter.fault.struct_size = offsetof(pt_fault, record_start);
  ASSERT_EQ(pt_records_fault(it, &shorter.fault), PT_OK);
  EXPECT_EQ(shorter.fault.code, PT_E_TRUNCATED);
  EXPECT_EQ(shorter.fault.patch_offset, 12u);
  EXPECT_EQ(shorter.fault.record_index, 0u);
  EXPECT_EQ(shorter.fault.record_start, 0xABABABABABABABABu);
  shorter.fault.struct_size = offsetof(pt_fault, patch_offset);
  EXPECT_EQ(pt_records_fault(it, &shorter.fault), PT_E_STRUCT);
}

TEST(Crc32, IsZlibsInPieces) {
  const std::string text = "123456789";
  EXPECT_EQ(pt_crc32(0, text.data(), text.size()), 0xCBF43926u);
  Bytes bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  EXPECT_EQ(pt_crc32(pt_crc32(0, bytes.data(), 333), bytes.data() + 333,
                     bytes.size() - 333),
            Crc(bytes));
}

TEST(Messages, EveryCodeHasItsOwn) {
  std::vector<std::string> seen;
  for (int code = -60; code <= 1; ++code) {
    const std::string text = pt_strerror(code);
    EXPECT_FALSE(text.empty());
    if (text == "unknown error") continue;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), text), seen.end()) << code;
    seen.push_back(text);
  }
  EXPECT_EQ(std::string(pt_version()), "1.1.0");
  EXPECT_EQ(pt_version_number(), unsigned{PT_VERSION_NUMBER});
}

// Two appliers at once in two threads, each on its own patch and memory:
// nothing is shared but the CRC-32 path, chosen by whichever comes first.
TEST(Threads, TwoAppliersAtOnceGiveTheirOwnResults) {
  const Shape& shape = AllShapes()[0];
  const Bytes expected =
      ReferenceResult(shape.base, shape.target_length, shape.records);
  const Bytes patch = ClassicPatch(shape.target_length, shape.records);
  Bytes other_base = shape.base;
  for (size_t i = 0; i < other_base.size(); i += 3) other_base[i] ^= 0x33;
  const Bytes other_expected =
      ReferenceResult(other_base, shape.target_length, shape.records);
  struct Run {
    const Bytes* base;
    MemoryTarget target;
    std::vector<uint8_t> memory;
    uint32_t crc = 0;
    int status = -100;
  } runs[2];
  runs[0].base = &shape.base;
  runs[1].base = &other_base;
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    run.target.base = *run.base;
    run.memory.resize(pt_applier_size() + 8192);
    threads.emplace_back([&run, &patch] {
      const pt_target_ops ops = MemoryTarget::Ops();
      pt_applier* a = nullptr;
      run.status = pt_applier_init(run.memory.data(), run.memory.size(), &ops,
                                   &run.target, nullptr, &a);
      for (int i = 0; run.status == PT_OK && i < 5; ++i) {
        run.target.output.clear();
        run.target.last_write_end = 0;
        pt_applier_init(run.memory.data(), run.memory.size(), &ops, &run.target,
                        nullptr, &a);
        run.status = FeedInPieces(a, patch, 0, &run.crc, i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs[0].status, PT_OK);
  EXPECT_EQ(runs[1].status, PT_OK);
  EXPECT_TRUE(runs[0].target.output == expected);
  EXPECT_TRUE(runs[1].target.output == other_expected);
  EXPECT_EQ(runs[0].crc, Crc(expected));
  EXPECT_EQ(runs[1].crc, Crc(other_expected));
}

}  // namespace
