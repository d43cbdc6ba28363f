// What the library's tests share: patches written from the format's
// description (not with the library's code), a reference application of
// their meaning, and a target in memory behind pt_target_ops.
#ifndef TESTS_UNIT_LIBRARY_SUPPORT_H_
#define TESTS_UNIT_LIBRARY_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "include/patchtools.h"
#include "tests/unit/independent_crc32.h"

typedef std::vector<uint8_t> Bytes;

struct TestRecord {
  uint64_t offset;
  Bytes data;  // 1 to 256 bytes
};

inline void PutLittleEndian(Bytes* out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    out->push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Target callbacks with every one unset; the test sets those it has.
inline pt_target_ops NoOps() {
  pt_target_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.struct_size = sizeof ops;
  return ops;
}

inline uint32_t Crc(const Bytes& bytes) {
  return IndependentCrc32(bytes.data(), bytes.size());
}

// header, then offset, length code (256 as 0) and data per record.
inline Bytes ClassicPatch(uint64_t target_length,
                          const std::vector<TestRecord>& records) {
  Bytes patch;
  PutLittleEndian(&patch, target_length, 8);
  for (const TestRecord& r : records) {
    PutLittleEndian(&patch, r.offset, 8);
    patch.push_back(static_cast<uint8_t>(r.data.size() & 0xFF));
    patch.insert(patch.end(), r.data.begin(), r.data.end());
  }
  return patch;
}

// The envelope of docs/patch_format.md around a classic patch.
inline Bytes CheckedPatch(const Bytes& classic, const Bytes& base,
                          const Bytes& target) {
  Bytes out = {0x50, 0x54, 0x43, 0x0D, 0x0A, 0x1A, 0x0A, 0x8F};
  PutLittleEndian(&out, 1, 2);  // version
  PutLittleEndian(&out, 0, 2);  // flags
  PutLittleEndian(&out, Crc(base), 4);
  PutLittleEndian(&out, base.size(), 8);
  PutLittleEndian(&out, target.size(), 8);
  PutLittleEndian(&out, Crc(target), 4);
  PutLittleEndian(&out, IndependentCrc32(out.data(), 36), 4);
  out.insert(out.end(), classic.begin(), classic.end());
  const size_t trailer = out.size();
  PutLittleEndian(&out, ~uint64_t{0}, 8);
  PutLittleEndian(&out, classic.size(), 8);
  PutLittleEndian(&out, Crc(classic), 4);
  PutLittleEndian(&out, IndependentCrc32(out.data() + trailer, 20), 4);
  return out;
}

// What a patch means: the target's byte at x is the record's that covers
// x, where one does, and otherwise the base's.
inline Bytes ReferenceResult(const Bytes& base, uint64_t target_length,
                             const std::vector<TestRecord>& records) {
  Bytes result(base.begin(),
               base.begin() + std::min<uint64_t>(base.size(), target_length));
  result.resize(target_length, 0);
  for (const TestRecord& r : records) {
    std::copy(r.data.begin(), r.data.end(), result.begin() + r.offset);
  }
  return result;
}

// Records that turn `base` into `target` (any sound set will do: this one
// covers each differing byte with a record of its own run, cut at 256).
inline std::vector<TestRecord> RecordsBetween(const Bytes& base,
                                              const Bytes& target) {
  std::vector<TestRecord> records;
  for (size_t p = 0; p < target.size();) {
    if (p < base.size() && target[p] == base[p]) {
      ++p;
      continue;
    }
    TestRecord r{p, {}};
    while (p < target.size() && r.data.size() < 256 &&
           (p >= base.size() || target[p] != base[p])) {
      r.data.push_back(target[p++]);
    }
    records.push_back(r);
  }
  return records;
}

// A base and a target in memory behind pt_target_ops, recording what the
// applier asked of it.
struct MemoryTarget {
  Bytes base;
  Bytes output;  // the base itself in place
  bool in_place = false;
  uint64_t final_length = ~uint64_t{0};
  int reads = 0;
  int writes = 0;
  int syncs = 0;
  bool identity_seen = false;
  bool wrote_before_identity = false;
  pt_patch_info info{};
  int refuse = 0;  // what the identity callback returns
  std::vector<std::pair<uint64_t, uint64_t>> checkpoints;
  uint64_t last_write_end = 0;
  bool writes_in_order = true;
  int fail_write_at = -1;  // the write, counted from 0, that fails

  static int Read(void* user, uint64_t offset, void* buf, size_t n,
                  size_t* got) {
    MemoryTarget* t = static_cast<MemoryTarget*>(user);
    ++t->reads;
    const Bytes& from = t->in_place ? t->output : t->base;
    *got =
        offset >= from.size() ? 0 : std::min<uint64_t>(n, from.size() - offset);
    if (*got != 0) std::memcpy(buf, from.data() + offset, *got);
    return 0;
  }
  static int Write(void* user, uint64_t offset, const void* bytes, size_t n) {
    MemoryTarget* t = static_cast<MemoryTarget*>(user);
    if (t->writes++ == t->fail_write_at) return 1;
    if (!t->identity_seen) t->wrote_before_identity = true;
    if (offset < t->last_write_end) t->writes_in_order = false;
    t->last_write_end = offset + n;
    if (t->output.size() < offset + n) t->output.resize(offset + n, 0);
    std::memcpy(t->output.data() + offset, bytes, n);
    return 0;
  }
  static int SetLength(void* user, uint64_t length) {
    MemoryTarget* t = static_cast<MemoryTarget*>(user);
    t->final_length = length;
    t->output.resize(length, 0);
    return 0;
  }
  static int Sync(void* user) {
    ++static_cast<MemoryTarget*>(user)->syncs;
    return 0;
  }
  static int Checkpoint(void* user, uint64_t patch_offset,
                        uint64_t target_offset) {
    static_cast<MemoryTarget*>(user)->checkpoints.push_back(
        {patch_offset, target_offset});
    return 0;
  }
  static int Identity(void* user, const pt_patch_info* info) {
    MemoryTarget* t = static_cast<MemoryTarget*>(user);
    t->identity_seen = true;
    t->info = *info;
    return t->refuse;
  }
  static pt_target_ops Ops() {
    pt_target_ops ops = NoOps();
    ops.read = Read;
    ops.write = Write;
    ops.set_length = SetLength;
    ops.sync = Sync;
    ops.checkpoint = Checkpoint;
    ops.identity = Identity;
    return ops;
  }
};

// Feeds `patch` in pieces: `piece` bytes each, or random sizes from 1 to
// 5000 when piece is 0. Returns the first status that is not PT_OK, or
// pt_finish's.
inline int FeedInPieces(pt_applier* a, const Bytes& patch, size_t piece,
                        uint32_t* crc, unsigned seed = 1) {
  std::mt19937 random(seed);
  size_t at = 0;
  while (at < patch.size()) {
    size_t n = piece != 0 ? piece : 1 + random() % 5000;
    n = std::min(n, patch.size() - at);
    size_t consumed = 0;
    const int status = pt_feed(a, patch.data() + at, n, &consumed);
    if (status != PT_OK) return status;
    EXPECT_EQ(consumed, n);
    at += n;
  }
  return pt_finish(a, crc);
}

#endif  // TESTS_UNIT_LIBRARY_SUPPORT_H_
