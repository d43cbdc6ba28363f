// The library's applier on any bytes, fed in pieces of any size: it agrees
// with the record iterator, which reads the same bytes whole. A patch that
// the iterator reads to its end is applied to the meaning of its records,
// with the CRC-32 of zlib, unless the base is too short or a checked
// patch's base is another; any other patch stops the applier with the
// iterator's own error. The walk alone (nothing read or written) gives the
// iterator's verdict exactly. By erase blocks, whole and in pieces, the
// patch gives the same blocks and the same end.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "include/patchtools.h"

namespace {

// A base of 3000 bytes: shorter than many targets the fuzzer makes.
std::vector<uint8_t> Base() {
  std::vector<uint8_t> base(3000);
  for (size_t i = 0; i < base.size(); ++i) {
    base[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return base;
}

struct Target {
  const std::vector<uint8_t>* base;
  std::vector<uint8_t> output;
  static int Read(void* user, uint64_t offset, void* buf, size_t n,
                  size_t* got) {
    const std::vector<uint8_t>& base = *static_cast<Target*>(user)->base;
    *got = offset >= base.size()      ? 0
           : base.size() - offset < n ? base.size() - offset
                                      : n;
    if (*got != 0) std::memcpy(buf, base.data() + offset, *got);
    return 0;
  }
  static int Write(void* user, uint64_t offset, const void* bytes, size_t n) {
    std::vector<uint8_t>& out = static_cast<Target*>(user)->output;
    FUZZ_CHECK(offset + n <= (1u << 20), "a write beyond the target");
    if (out.size() < offset + n) out.resize(offset + n);
    std::memcpy(out.data() + offset, bytes, n);
    return 0;
  }
  static int SetLength(void* user, uint64_t length) {
    static_cast<Target*>(user)->output.resize(length);
    return 0;
  }
};

// Feeds the patch in pieces of `piece` bytes; the status of the first call
// that fails, or pt_finish's.
int Feed(pt_applier* a, const uint8_t* patch, size_t size, size_t piece,
         uint32_t* crc) {
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    const int status = pt_feed(a, patch + at, n, nullptr);
    if (status != PT_OK) return status;
  }
  return pt_finish(a, crc);
}

// The patch by erase blocks, whole in memory and given in pieces of
// `piece` bytes: the same blocks, laid the same, and the same end, which
// is PT_END where the iterator read the patch to its end and its error
// otherwise.
void CompareBlocks(const uint8_t* patch, size_t size, size_t piece,
                   size_t block_size, int verdict) {
  std::vector<uint8_t> whole_memory(pt_blocks_size());
  std::vector<uint8_t> pieces_memory(pt_blocks_start_size(block_size));
  pt_blocks* whole = nullptr;
  pt_blocks* pieces = nullptr;
  int whole_status = pt_blocks_init(whole_memory.data(), whole_memory.size(),
                                    patch, size, block_size, &whole);
  FUZZ_CHECK(pt_blocks_start(pieces_memory.data(), pieces_memory.size(),
                             block_size, &pieces) == PT_OK,
             "start");
  std::vector<uint8_t> x_buf(block_size), y_buf(block_size);
  size_t given = 0;
  for (;;) {
    pt_block x = {0, 0, 0}, y = {0, 0, 0};
    if (whole_status == PT_OK) whole_status = pt_blocks_next(whole, &x);
    int pieces_status;
    while ((pieces_status = pt_blocks_next(pieces, &y)) == PT_MORE) {
      const size_t n = size - given < piece ? size - given : piece;
      FUZZ_CHECK(pt_blocks_give(pieces, patch + given, n) == PT_OK, "give");
      given += n;
    }
    FUZZ_CHECK(pieces_status == whole_status, "in pieces %d, whole %d",
               pieces_status, whole_status);
    if (pieces_status != PT_OK) {
      FUZZ_CHECK(pieces_status == (verdict == PT_OK ? PT_END : verdict),
                 "blocks end with %d, iterator %d", pieces_status, verdict);
      return;
    }
    FUZZ_CHECK(
        x.index == y.index && x.offset == y.offset && x.length == y.length,
        "block %llu, in pieces %llu", static_cast<unsigned long long>(x.index),
        static_cast<unsigned long long>(y.index));
    std::memset(x_buf.data(), 0xEE, block_size);
    std::memset(y_buf.data(), 0xEE, block_size);
    FUZZ_CHECK(pt_blocks_apply(whole, x_buf.data()) == PT_OK, "apply");
    FUZZ_CHECK(pt_blocks_apply(pieces, y_buf.data()) == PT_OK, "apply");
    FUZZ_CHECK(x_buf == y_buf, "block %llu laid differently",
               static_cast<unsigned long long>(x.index));
  }
}

// The walk's fault lies where the walk went, behind the sound records and
// inside the patch, and holds no more of the record at fault than came.
void CheckFault(const pt_records* it, int verdict,
                const std::vector<pt_record>& records, const uint8_t* patch,
                size_t patch_size) {
  pt_fault fault = PT_FAULT_INIT;
  const int status = pt_records_fault(it, &fault);
  if (verdict == PT_OK) {
    FUZZ_CHECK(status == PT_E_STATE, "a fault %d after the end", status);
    return;
  }
  FUZZ_CHECK(status == PT_OK && fault.code == verdict, "fault %d, code %d",
             status, fault.code);
  FUZZ_CHECK(fault.record_index == records.size(), "record index");
  const uint64_t after_last =
      records.empty() ? 0
                      : records.back().patch_offset + 9 + records.back().length;
  FUZZ_CHECK(after_last <= fault.record_start &&
                 fault.record_start <= fault.patch_offset &&
                 fault.patch_offset <= patch_size,
             "fault at %llu, record at %llu",
             static_cast<unsigned long long>(fault.patch_offset),
             static_cast<unsigned long long>(fault.record_start));
  FUZZ_CHECK(fault.fields_read <= 9 && fault.length <= 256 &&
                 fault.data_read <= fault.length &&
                 fault.record_start + fault.fields_read + fault.data_read <=
                     patch_size,
             "fields %zu, data %zu of %zu", fault.fields_read, fault.data_read,
             fault.length);
  // A record cut short in its data: they are the patch's last bytes.
  FUZZ_CHECK(fault.data_read == 0 ||
                 (fault.patch_offset == patch_size &&
                  std::memcmp(fault.data, patch + patch_size - fault.data_read,
                              fault.data_read) == 0),
             "the data that came");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const uint8_t* patch = data + 1;
  const size_t patch_size = size - 1;
  static const std::vector<uint8_t> base = Base();

  // The iterator's verdict and records.
  std::vector<uint8_t> records_memory(pt_records_size());
  pt_records* it = nullptr;
  int verdict = pt_records_init(records_memory.data(), records_memory.size(),
                                patch, patch_size, &it);
  pt_patch_info info = {sizeof info, 0, 0, 0, 0, 0, 0};
  std::vector<pt_record> records;
  if (verdict == PT_OK) {
    pt_records_info(it, &info);
    pt_record record;
    while ((verdict = pt_records_next(it, &record)) == PT_OK) {
      records.push_back(record);
    }
    if (verdict == PT_END) verdict = PT_OK;
    CheckFault(it, verdict, records, patch, patch_size);
  }

  // By erase blocks of 1, 16, 256 or 4096 bytes.
  CompareBlocks(patch, patch_size, piece, size_t{1} << (4 * (data[0] >> 6)),
                verdict);

  // The walk alone: the same verdict.
  std::vector<uint8_t> memory(pt_applier_size() + 700);
  const pt_target_ops ops = {sizeof ops,        Target::Read, Target::Write,
                             Target::SetLength, nullptr,      nullptr,
                             nullptr,           nullptr};
  Target target{&base, {}};
  pt_applier* a = nullptr;
  const pt_apply_options walk_only = {
      sizeof walk_only, PT_CHECK_ONLY | PT_IN_PLACE | PT_NO_CRC, 0, 0, 0};
  FUZZ_CHECK(pt_applier_init(memory.data(), memory.size(), &ops, &target,
                             &walk_only, &a) == PT_OK,
             "init");
  uint32_t crc = 0;
  const int walked = Feed(a, patch, patch_size, piece, &crc);
  FUZZ_CHECK(walked == verdict, "walk %d, iterator %d", walked, verdict);

  // Applied into a new output, where the target is small enough to hold.
  if (info.target_length > (1u << 20)) return 0;
  FUZZ_CHECK(pt_applier_init(memory.data(), memory.size(), &ops, &target,
                             nullptr, &a) == PT_OK,
             "init");
  const int applied = Feed(a, patch, patch_size, piece, &crc);
  if (verdict != PT_OK) {
    FUZZ_CHECK(applied == verdict || applied == PT_E_BASE_SHORT,
               "applied %d, iterator %d", applied, verdict);
    return 0;
  }
  std::vector<uint8_t> expected(info.target_length);
  bool base_short = false;
  std::vector<bool> covered(info.target_length);
  for (const pt_record& r : records) {
    std::memcpy(expected.data() + r.offset, r.data, r.length);
    for (size_t i = 0; i < r.length; ++i) covered[r.offset + i] = true;
  }
  for (size_t x = 0; x < expected.size(); ++x) {
    if (covered[x]) continue;
    if (x >= base.size()) base_short = true;
    if (x < base.size()) expected[x] = base[x];
  }
  if (base_short) {
    FUZZ_CHECK(applied == PT_E_BASE_SHORT, "applied %d, base short", applied);
    return 0;
  }
  const uint32_t expected_crc =
      crc32(0, expected.data(), static_cast<uInt>(expected.size()));
  if (info.checked && info.target_crc != expected_crc) {
    FUZZ_CHECK(applied == PT_E_TARGET_CRC, "applied %d, another base", applied);
    return 0;
  }
  FUZZ_CHECK(applied == PT_OK, "applied %d to a sound patch", applied);
  FUZZ_CHECK(target.output == expected, "the result differs");
  FUZZ_CHECK(crc == expected_crc, "the CRC-32 differs");
  return 0;
}
