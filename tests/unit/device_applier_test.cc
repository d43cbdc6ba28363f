// The device applier (lib/device/) against the library: on sound patches of
// both forms the same result, on damaged ones the same refusal, and a resume
// that skips the records before the kept checkpoint.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "include/patchtools.h"
#include "lib/device/pt_device.h"
#include "tests/unit/library_support.h"

namespace {

struct Flash {
  Bytes bytes;
  uint32_t lowest = ~uint32_t{0};
  std::vector<uint32_t> checkpoints;
  static int Write(void* user, uint32_t offset, const uint8_t* p, uint32_t n) {
    Flash* f = static_cast<Flash*>(user);
    if (offset + n > (1u << 20)) return 0;  // a damaged length: not kept
    if (offset + n > f->bytes.size()) f->bytes.resize(offset + n, 0);
    std::memcpy(f->bytes.data() + offset, p, n);
    if (offset < f->lowest) f->lowest = offset;
    return 0;
  }
  static int Checkpoint(void* user, uint32_t patch_offset) {
    static_cast<Flash*>(user)->checkpoints.push_back(patch_offset);
    return 0;
  }
};

const ptd_ops kOps = {Flash::Write, nullptr, Flash::Checkpoint, nullptr};

int DeviceApply(const Bytes& patch, Flash* flash, size_t piece,
                uint32_t resume = 0, uint16_t every = 0) {
  ptd_applier a;
  ptd_init(&a, &kOps, flash, every, resume);
  for (size_t at = 0; at < patch.size(); at += piece) {
    const size_t n = std::min(piece, patch.size() - at);
    const int status =
        ptd_feed(&a, patch.data() + at, static_cast<uint32_t>(n));
    if (status != 0) return status;
  }
  return ptd_finish(&a);
}

// The library's verdict on a patch, with nothing written.
int LibraryVerdict(const Bytes& patch) {
  MemoryTarget t;
  const pt_target_ops ops = MemoryTarget::Ops();
  const pt_apply_options options = {
      sizeof options, PT_IN_PLACE | PT_NO_CRC | PT_CHECK_ONLY, 0, 0, 0};
  std::vector<uint8_t> memory(pt_applier_size());
  pt_applier* a = nullptr;
  EXPECT_EQ(
      pt_applier_init(memory.data(), memory.size(), &ops, &t, &options, &a),
      PT_OK);
  return FeedInPieces(a, patch, 7, nullptr);
}

struct Pair {
  Bytes base, target, patch;
};

Pair MakePair(unsigned seed, bool checked) {
  std::mt19937 random(seed);
  Pair p;
  p.base.resize(3000 + random() % 3000);
  for (uint8_t& b : p.base) b = static_cast<uint8_t>(random());
  p.target = p.base;
  p.target.resize(p.base.size() + random() % 700 - 350);
  for (int i = 0; i < 8; ++i) {
    const size_t at = random() % p.target.size();
    for (size_t j = at; j < std::min(p.target.size(), at + random() % 400);
         ++j) {
      p.target[j] = static_cast<uint8_t>(random());
    }
  }
  const Bytes classic =
      ClassicPatch(p.target.size(), RecordsBetween(p.base, p.target));
  p.patch = checked ? CheckedPatch(classic, p.base, p.target) : classic;
  return p;
}

TEST(DeviceApplier, SoundPatchesGiveTheLibrarysResult) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    for (bool checked : {false, true}) {
      const Pair p = MakePair(seed, checked);
      for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}}) {
        Flash flash;
        flash.bytes = p.base;
        ASSERT_EQ(DeviceApply(p.patch, &flash, piece), PTD_OK);
        flash.bytes.resize(p.target.size());
        EXPECT_TRUE(flash.bytes == p.target);
      }
    }
  }
}

// Every byte of a patch damaged in turn, and the patch cut at every length:
// the device refuses what the library refuses, with the same code.
TEST(DeviceApplier, DamagedPatchesAreRefusedAsTheLibraryRefusesThem) {
  for (bool checked : {false, true}) {
    const Pair p = MakePair(99, checked);
    std::mt19937 random(3);
    for (size_t at = 0; at < p.patch.size(); ++at) {
      Bytes damaged = p.patch;
      damaged[at] ^= static_cast<uint8_t>(1 + random() % 255);
      const int expected = LibraryVerdict(damaged);
      Flash flash;
      flash.bytes = p.base;
      const int got = DeviceApply(damaged, &flash, 5);
      // Targets beyond 4 GiB are out of the device's reach.
      if (got == PTD_E_RANGE && expected != PT_E_RANGE) continue;
      ASSERT_EQ(got, expected) << "byte " << at << " checked " << checked;
    }
    for (size_t length = 0; length < p.patch.size(); ++length) {
      const Bytes cut(p.patch.begin(), p.patch.begin() + length);
      const int expected = LibraryVerdict(cut);
      Flash flash;
      flash.bytes = p.base;
      ASSERT_EQ(DeviceApply(cut, &flash, 3), expected) << "cut at " << length;
    }
  }
}

TEST(DeviceApplier, ResumesFromAKeptCheckpoint) {
  const Pair p = MakePair(7, true);
  Flash first;
  first.bytes = p.base;
  ASSERT_EQ(DeviceApply(p.patch, &first, 11, 0, 2), PTD_OK);
  ASSERT_GE(first.checkpoints.size(), 2u);
  const uint32_t kept = first.checkpoints[0];
  Flash again;
  again.bytes = first.bytes;
  ASSERT_EQ(DeviceApply(p.patch, &again, 11, kept, 2), PTD_OK);
  again.bytes.resize(p.target.size());
  EXPECT_TRUE(again.bytes == p.target);
  EXPECT_GT(again.lowest, first.lowest);
  for (uint32_t c : again.checkpoints) EXPECT_GT(c, kept);
}

// The identity callback: once, after the header and before the first
// write, with the header's fields; a refusal writes nothing.
struct Identities {
  int calls = 0;
  size_t writes_before = ~size_t{0};
  ptd_applier seen;
  bool refuse = false;
  Flash flash;
  size_t writes = 0;
  static int Write(void* user, uint32_t offset, const uint8_t* p, uint32_t n) {
    Identities* i = static_cast<Identities*>(user);
    ++i->writes;
    return Flash::Write(&i->flash, offset, p, n);
  }
  static int Identity(void* user, const ptd_applier* a) {
    Identities* i = static_cast<Identities*>(user);
    ++i->calls;
    i->writes_before = i->writes;
    i->seen = *a;
    return i->refuse ? 1 : 0;
  }
};

TEST(DeviceApplier, GivesTheIdentityBeforeTheFirstWrite) {
  const ptd_ops ops = {Identities::Write, nullptr, nullptr,
                       Identities::Identity};
  for (bool checked : {false, true}) {
    for (bool refuse : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (checked ? "checked" : "classic")
                                        << (refuse ? ", refused" : ""));
      const Pair p = MakePair(5, checked);
      Identities i;
      i.refuse = refuse;
      i.flash.bytes = p.base;
      ptd_applier a;
      ptd_init(&a, &ops, &i, 0, 0);
      int status = PTD_OK;
      for (size_t at = 0; at < p.patch.size() && status == PTD_OK; at += 3) {
        const size_t n = std::min<size_t>(3, p.patch.size() - at);
        status = ptd_feed(&a, p.patch.data() + at, static_cast<uint32_t>(n));
      }
      if (status == PTD_OK) status = ptd_finish(&a);
      EXPECT_EQ(status, refuse ? PTD_E_REFUSED : PTD_OK);
      EXPECT_EQ(i.calls, 1);
      EXPECT_EQ(i.writes_before, 0u);
      EXPECT_EQ(i.writes == 0, refuse);
      EXPECT_EQ(i.seen.checked, checked ? 1 : 0);
      EXPECT_EQ(i.seen.target_length, p.target.size());
      EXPECT_EQ(i.seen.base_length, checked ? p.base.size() : 0u);
      EXPECT_EQ(i.seen.base_crc, checked ? Crc(p.base) : 0u);
      EXPECT_EQ(i.seen.target_crc, checked ? Crc(p.target) : 0u);
    }
  }
}

// A checked patch whose base is said to be 4 GiB or longer: out of the
// device's reach, as such a target is.
TEST(DeviceApplier, RefusesABaseBeyondFourGiB) {
  Pair p = MakePair(6, true);
  p.patch[20] = 1;  // base_length's high word
  const uint32_t header_crc = IndependentCrc32(p.patch.data(), 36);
  for (int k = 0; k < 4; ++k) p.patch[36 + k] = uint8_t(header_crc >> (8 * k));
  Flash flash;
  flash.bytes = p.base;
  EXPECT_EQ(DeviceApply(p.patch, &flash, 64), PTD_E_RANGE);
  EXPECT_EQ(flash.lowest, ~uint32_t{0});  // nothing written
}

}  // namespace
