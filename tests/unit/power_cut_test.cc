// In-place applies cut by simulated power failures and resumed from the
// last durable checkpoint: the storage below keeps only what was synced
// and, at a chosen write, loses the rest (or lets a random part of it and
// of the write in progress land). Every cut must leave what the checkpoint
// promised, and the resumed apply must make the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "include/patchtools.h"
#include "tests/unit/library_support.h"

namespace {

enum class CutMode {
  kLoseUnsynced,  // nothing since the last sync lands
  kTear,          // each unsynced write lands or not, the last one partly
};

// Storage with a write cache: `durable` is what survives a power cut,
// `pending` the writes since the last sync (in order).
struct Device {
  struct Write {
    uint64_t offset;
    Bytes bytes;
  };
  Bytes durable;
  Bytes current;  // what a reader sees: durable with the pending writes
  std::vector<Write> pending;

  long writes = 0;
  long cut_at = -1;  // the write, counted from 0, during which power fails
  CutMode mode = CutMode::kLoseUnsynced;
  std::mt19937 random{1};
  bool dead = false;

  int syncs = 0;
  // The last checkpoint, as a device keeps it: written after the sync.
  bool has_checkpoint = false;
  uint64_t patch_offset = 0;
  uint64_t target_offset = 0;
  int checkpoints = 0;
  uint64_t lowest_write = ~uint64_t{0};

  void Start(const Bytes& bytes) { durable = current = bytes; }

  static void Land(Bytes* into, uint64_t offset, const Bytes& bytes, size_t n) {
    if (into->size() < offset + n) into->resize(offset + n, 0);
    std::copy(bytes.begin(), bytes.begin() + n, into->begin() + offset);
  }

  void PowerFails(const Write& in_progress) {
    dead = true;
    if (mode == CutMode::kTear) {
      for (const Write& w : pending) {
        if (random() % 2) Land(&durable, w.offset, w.bytes, w.bytes.size());
      }
      Land(&durable, in_progress.offset, in_progress.bytes,
           random() % (in_progress.bytes.size() + 1));
    }
    pending.clear();
    current = durable;
  }

  static int Read(void* user, uint64_t offset, void* buf, size_t n,
                  size_t* got) {
    Device* d = static_cast<Device*>(user);
    if (d->dead) return -1;
    const Bytes& now = d->current;
    *got =
        offset >= now.size() ? 0 : std::min<uint64_t>(n, now.size() - offset);
    if (*got != 0) std::memcpy(buf, now.data() + offset, *got);
    return 0;
  }
  static int DoWrite(void* user, uint64_t offset, const void* bytes, size_t n) {
    Device* d = static_cast<Device*>(user);
    if (d->dead) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    Write w{offset, Bytes(p, p + n)};
    d->lowest_write = std::min(d->lowest_write, offset);
    if (d->writes++ == d->cut_at) {
      d->PowerFails(w);
      return -1;
    }
    Land(&d->current, offset, w.bytes, n);
    if (d->mode == CutMode::kTear) d->pending.push_back(w);
    return 0;
  }
  static int SetLength(void* user, uint64_t length) {
    Device* d = static_cast<Device*>(user);
    if (d->dead) return -1;
    d->current.resize(length, 0);
    return 0;
  }
  static int Sync(void* user) {
    Device* d = static_cast<Device*>(user);
    if (d->dead) return -1;
    d->durable = d->current;
    d->pending.clear();
    ++d->syncs;
    return 0;
  }
  static int Checkpoint(void* user, uint64_t patch_offset,
                        uint64_t target_offset) {
    Device* d = static_cast<Device*>(user);
    if (d->dead) return -1;
    d->has_checkpoint = true;
    d->patch_offset = patch_offset;
    d->target_offset = target_offset;
    ++d->checkpoints;
    return 0;
  }
  static pt_target_ops Ops() {
    pt_target_ops ops = NoOps();
    ops.read = Read;
    ops.write = DoWrite;
    ops.set_length = SetLength;
    ops.sync = Sync;
    ops.checkpoint = Checkpoint;
    return ops;
  }
};

struct ApplySetup {
  unsigned flags;  // PT_IN_PLACE and maybe PT_NO_CRC
  uint64_t every_bytes;
  uint64_t every_records;
  size_t memory;  // for the applier and its window
};

// Applies `patch` in place on `device`; returns pt_feed's or pt_finish's
// status.
int Apply(Device* device, const Bytes& patch, const ApplySetup& setup,
          uint64_t resume_offset, uint32_t* crc, unsigned seed) {
  std::vector<uint8_t> memory(std::max(setup.memory, pt_applier_size()));
  pt_apply_options options;
  std::memset(&options, 0, sizeof options);
  options.struct_size = sizeof options;
  options.flags = setup.flags;
  options.checkpoint_bytes = setup.every_bytes;
  options.checkpoint_records = setup.every_records;
  options.resume_offset = resume_offset;
  const pt_target_ops ops = Device::Ops();
  pt_applier* a = nullptr;
  int status =
      pt_applier_init(memory.data(), memory.size(), &ops, device, &options, &a);
  if (status != PT_OK) return status;
  return FeedInPieces(a, patch, 0, crc, seed);
}

struct Case {
  Bytes base;
  Bytes target;
  Bytes patch;
  std::vector<TestRecord> records;
  uint64_t header_length;
};

Case MakeCase(size_t base_length, size_t target_length, int changes,
              bool checked, unsigned seed) {
  std::mt19937 random(seed);
  Case c;
  c.base.resize(base_length);
  for (uint8_t& b : c.base) b = static_cast<uint8_t>(random());
  c.target = c.base;
  c.target.resize(target_length, 0);
  for (size_t i = base_length; i < target_length; ++i) {
    c.target[i] = static_cast<uint8_t>(random());
  }
  for (int i = 0; i < changes; ++i) {
    const size_t at = random() % target_length;
    const size_t n = std::min<size_t>(1 + random() % 600, target_length - at);
    for (size_t j = 0; j < n; ++j) c.target[at + j] ^= 0x5A;
  }
  c.records = RecordsBetween(c.base, c.target);
  const Bytes classic = ClassicPatch(target_length, c.records);
  c.patch = checked ? CheckedPatch(classic, c.base, c.target) : classic;
  c.header_length = checked ? 48 : 8;
  return c;
}

// Cuts the apply during write `cut` and checks the promise, then resumes
// from the checkpoint that survived and checks the result.
void CutAndResume(const Case& c, const ApplySetup& setup, CutMode mode,
                  long cut, bool checked) {
  SCOPED_TRACE(testing::Message()
               << "cut at write " << cut << " mode " << static_cast<int>(mode));
  Device device;
  device.Start(c.base);
  device.cut_at = cut;
  device.mode = mode;
  device.random.seed(static_cast<unsigned>(cut));
  uint32_t crc = 0;
  const int first =
      Apply(&device, c.patch, setup, 0, &crc, static_cast<unsigned>(cut));
  ASSERT_EQ(first, PT_E_WRITE);
  ASSERT_TRUE(device.dead);

  // Nothing that a checkpoint promised was lost.
  if (device.has_checkpoint) {
    ASSERT_LE(device.target_offset, c.target.size());
    for (uint64_t i = 0; i < device.target_offset; ++i) {
      ASSERT_EQ(device.durable[i], c.target[i]) << "at " << i;
    }
    uint64_t at = c.header_length;
    for (const TestRecord& r : c.records) {
      at += 9 + r.data.size();
      if (at > device.patch_offset) break;
      ASSERT_TRUE(std::equal(r.data.begin(), r.data.end(),
                             device.durable.begin() + r.offset))
          << "record at " << r.offset;
    }
  }

  // Power comes back: the apply resumes from the checkpoint kept.
  Device after;
  after.Start(device.durable);
  const uint64_t resume = device.has_checkpoint ? device.patch_offset : 0;
  const uint64_t promised = device.has_checkpoint ? device.target_offset : 0;
  ASSERT_EQ(Apply(&after, c.patch, setup, resume, &crc, 7), PT_OK);
  EXPECT_TRUE(after.durable == c.target);
  if (!(setup.flags & PT_NO_CRC)) {
    EXPECT_EQ(crc, Crc(c.target));
  }
  // What was durable was not written again.
  if (after.lowest_write != ~uint64_t{0}) {
    EXPECT_GE(after.lowest_write, promised);
  }
  EXPECT_EQ(after.syncs, after.checkpoints);
  (void)checked;
}

// The writes of an apply that is not cut.
long CountWrites(const Case& c, const ApplySetup& setup) {
  Device device;
  device.Start(c.base);
  uint32_t crc = 0;
  EXPECT_EQ(Apply(&device, c.patch, setup, 0, &crc, 1), PT_OK);
  EXPECT_TRUE(device.durable == c.target);
  EXPECT_EQ(device.syncs, device.checkpoints);
  return device.writes;
}

const ApplySetup kSetups[] = {
    {PT_IN_PLACE, 300, 0, 0},
    {PT_IN_PLACE, 0, 3, 2048},
    {PT_IN_PLACE | PT_NO_CRC, 0, 2, 0},
    {PT_IN_PLACE, 1000, 5, 8192},
};

TEST(PowerCut, EveryWriteOfASmallPatch) {
  for (bool checked : {false, true}) {
    for (const ApplySetup& setup : kSetups) {
      for (size_t target_length : {size_t{6000}, size_t{6500}, size_t{5200}}) {
        SCOPED_TRACE(testing::Message()
                     << "checked " << checked << " flags " << setup.flags
                     << " memory " << setup.memory << " target "
                     << target_length);
        const Case c = MakeCase(6000, target_length, 12, checked, 3);
        const long writes = CountWrites(c, setup);
        ASSERT_GT(writes, 1);
        for (long cut = 0; cut < writes; ++cut) {
          for (CutMode mode : {CutMode::kLoseUnsynced, CutMode::kTear}) {
            CutAndResume(c, setup, mode, cut, checked);
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST(PowerCut, RandomWritesOfALargePatch) {
  const Case c = MakeCase(1 << 20, (1 << 20) + 3000, 400, true, 11);
  const ApplySetup setup{PT_IN_PLACE, 4096, 0, 0};
  const long writes = CountWrites(c, setup);
  ASSERT_GT(writes, 300);
  std::mt19937 random(5);
  for (int i = 0; i < 150; ++i) {
    const long cut = static_cast<long>(random() % writes);
    for (CutMode mode : {CutMode::kLoseUnsynced, CutMode::kTear}) {
      CutAndResume(c, setup, mode, cut, true);
      if (HasFatalFailure()) return;
    }
  }
}

// A resume offset inside a record resumes at that record's start; records
// before it are read and summed but not written.
TEST(Resume, SkipsRecordsThatEndAtOrBeforeTheOffset) {
  const Case c = MakeCase(4000, 4000, 6, true, 21);
  ASSERT_GE(c.records.size(), 3u);
  const uint64_t first_end = c.header_length + 9 + c.records[0].data.size();
  const uint64_t second_end = first_end + 9 + c.records[1].data.size();
  const struct {
    uint64_t resume;
    uint64_t lowest_write;
  } table[] = {
      {0, c.records[0].offset},
      {first_end, c.records[1].offset},
      {first_end + 1, c.records[1].offset},
      {second_end - 1, c.records[1].offset},
      {second_end, c.records[2].offset},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.resume);
    for (unsigned flags : {PT_IN_PLACE, PT_IN_PLACE | PT_NO_CRC}) {
      // The records before the offset are in place already.
      Bytes disk = c.base;
      for (const TestRecord& r : c.records) {
        if (r.offset >= row.lowest_write) break;
        std::copy(r.data.begin(), r.data.end(), disk.begin() + r.offset);
      }
      Device device;
      device.Start(disk);
      uint32_t crc = 0;
      ASSERT_EQ(Apply(&device, c.patch, {flags, 0, 0, 0}, row.resume, &crc, 1),
                PT_OK);
      EXPECT_TRUE(device.durable == c.target);
      EXPECT_EQ(device.lowest_write, row.lowest_write);
    }
  }
}

// A resumed apply over a base that is not what the checkpoint said: the
// checked patch's target CRC-32 shows it.
TEST(Resume, ACheckedPatchStillProvesTheWholeTarget) {
  const Case c = MakeCase(4000, 4000, 6, true, 22);
  Device device;
  device.Start(c.base);  // nothing was applied, yet the resume skips
  uint32_t crc = 0;
  const uint64_t resume = c.header_length + 9 + c.records[0].data.size();
  EXPECT_EQ(Apply(&device, c.patch, {PT_IN_PLACE, 0, 0, 0}, resume, &crc, 1),
            PT_E_TARGET_CRC);
}

// One sync per checkpoint, none per record, and the checkpoints where the
// caller's interval says.
TEST(Checkpoints, DurableOnesComeAtTheIntervalsAsked) {
  const Case c = MakeCase(20000, 20000, 40, false, 23);
  const size_t n = c.records.size();
  ASSERT_GT(n, 20u);
  for (uint64_t every : {1, 4, 7}) {
    Device device;
    device.Start(c.base);
    uint32_t crc = 0;
    ASSERT_EQ(Apply(&device, c.patch, {PT_IN_PLACE, 0, every, 0}, 0, &crc, 1),
              PT_OK);
    EXPECT_EQ(device.checkpoints, static_cast<int>(n / every) + 1);
    EXPECT_EQ(device.syncs, device.checkpoints);
  }
}

// A caller built before the resume fields passes the shorter struct.
TEST(Checkpoints, TheFirstVersionsOptionsStillWork) {
  const Case c = MakeCase(3000, 3000, 3, false, 24);
  Device device;
  device.Start(c.base);
  std::vector<uint8_t> memory(pt_applier_size());
  pt_apply_options options;
  std::memset(&options, 0xFF, sizeof options);  // beyond the old end
  options.struct_size = offsetof(pt_apply_options, flags) + sizeof(unsigned);
  options.flags = PT_IN_PLACE;
  const pt_target_ops ops = Device::Ops();
  pt_applier* a = nullptr;
  ASSERT_EQ(pt_applier_init(memory.data(), memory.size(), &ops, &device,
                            &options, &a),
            PT_OK);
  uint32_t crc = 0;
  ASSERT_EQ(FeedInPieces(a, c.patch, 100, &crc), PT_OK);
  EXPECT_TRUE(device.durable == c.target);
  EXPECT_EQ(device.syncs, 1);
}

}  // namespace

namespace {

// Into a new output, a durable checkpoint writes the window up to the last
// record; the next window goes on from there.
TEST(Checkpoints, IntoANewOutputTheResultIsWholeAndInOrder) {
  const Case c = MakeCase(9000, 9500, 25, true, 25);
  for (uint64_t every : {1, 2, 5}) {
    for (size_t memory : {size_t{0}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << every << " " << memory);
      MemoryTarget t;
      t.base = c.base;
      const pt_target_ops ops = MemoryTarget::Ops();
      pt_apply_options options;
      std::memset(&options, 0, sizeof options);
      options.struct_size = sizeof options;
      options.checkpoint_records = every;
      std::vector<uint8_t> mem(std::max(memory, pt_applier_size()));
      pt_applier* a = nullptr;
      ASSERT_EQ(pt_applier_init(mem.data(), mem.size(), &ops, &t, &options, &a),
                PT_OK);
      uint32_t crc = 0;
      ASSERT_EQ(FeedInPieces(a, c.patch, 0, &crc), PT_OK);
      EXPECT_TRUE(t.output == c.target);
      EXPECT_TRUE(t.writes_in_order);
      EXPECT_EQ(crc, Crc(c.target));
      EXPECT_EQ(t.syncs, static_cast<int>(t.checkpoints.size()));
      ASSERT_FALSE(t.checkpoints.empty());
      for (size_t i = 1; i < t.checkpoints.size(); ++i) {
        EXPECT_GT(t.checkpoints[i].first, t.checkpoints[i - 1].first);
      }
    }
  }
}

}  // namespace
