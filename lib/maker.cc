// The make engine behind pt_maker_*: the target and the base gathered into
// blocks of kBlockSize at their absolute offsets, each pair scanned for
// differences, and the records written through the caller's callback.
// Blocks are those of patchmake, so the patch is the same byte for byte.
#include <cstring>
#include <new>

#include "include/patchtools.h"
#include "lib/api_support.h"
#include "lib/crc32.h"
#include "lib/difference_scan.h"
#include "lib/patch_layout.h"
#include "lib/record_walk.h"

using ptcore::kBlockSize;

namespace {

// Patch bytes gathered before a write: many records per call.
constexpr size_t kOutputSize = 16384;

}  // namespace

struct pt_maker {
  pt_write_fn write;
  void* user;
  pt_make_options options;
  int failure;
  bool started;  // the header is out
  bool finished;
  bool base_ended;
  uint64_t fed;  // target bytes taken
  uint32_t target_crc;
  // The block being gathered: `fill` target bytes from the offset fed -
  // fill, of which the first `base_fill` have the base's beside them.
  uint32_t fill;
  uint32_t base_fill;
  uint64_t classic_length;
  uint32_t classic_crc;
  size_t out_used;
  uint8_t target_block[kBlockSize];
  uint8_t base_block[kBlockSize];
  uint8_t out[kOutputSize];
};

namespace {

int Fail(pt_maker* m, int status) {
  if (m->failure == 0) m->failure = status;
  return m->failure;
}

int Flush(pt_maker* m) {
  const size_t count = m->out_used;
  m->out_used = 0;
  if (count == 0 || m->write(m->user, m->out, count) == 0) return 0;
  return Fail(m, PT_E_WRITE);
}

// Room for `count` bytes in the output; false after a failed write.
bool Room(pt_maker* m, size_t count) {
  return kOutputSize - m->out_used >= count || Flush(m) == 0;
}

// Bytes of the classic patch: summed for a checked patch's trailer.
void PutClassic(pt_maker* m, const uint8_t* bytes, size_t count) {
  std::memcpy(m->out + m->out_used, bytes, count);
  m->out_used += count;
  if (m->options.flags & PT_MAKE_CHECKED) {
    m->classic_crc = ptcore::UpdateCrc32(bytes, count, m->classic_crc);
    m->classic_length += count;
  }
}

int PutHeader(pt_maker* m) {
  m->started = true;
  const pt_make_options& o = m->options;
  if (o.flags & PT_MAKE_CHECKED) {
    ptcore::PatchIdentity id;
    id.base_crc = o.base_crc;
    id.base_length = o.base_length;
    id.target_length = o.target_length;
    id.target_crc = o.target_crc;
    ptcore::StoreEnvelopeHeader(id, m->out);
    m->out_used = ptcore::kEnvelopeHeaderSize;
  }
  uint8_t length[ptcore::kClassicHeaderSize];
  ptcore::StoreU64(o.target_length, length);
  PutClassic(m, length, sizeof length);
  return 0;
}

int PutRecord(pt_maker* m, uint64_t offset, const uint8_t* data,
              uint32_t count) {
  if (!Room(m, ptcore::kMaxRecordSize)) return m->failure;
  uint8_t record[ptcore::kMaxRecordSize];
  ptcore::StoreU64(offset, record);
  record[ptcore::kOffsetSize] = ptcore::EncodeLengthCode(count);
  std::memcpy(record + ptcore::kRecordOverhead, data, count);
  PutClassic(m, record, ptcore::kRecordOverhead + count);
  return 0;
}

// One record per group of differing bytes in a pair of blocks.
int ScanBlock(pt_maker* m, const uint8_t* target, const uint8_t* base,
              uint32_t count, uint64_t block_offset) {
  uint32_t p = 0;
  while ((p = ptcore::FindDifference(target, base, p, count)) < count) {
    const uint32_t n = ptcore::RunLength(target, base, p, count);
    const int status = PutRecord(m, block_offset + p, target + p, n);
    if (status != 0) return status;
    p += n;
  }
  return 0;
}

// The gathered block: every position behind the base's end holds the
// complement of the target's byte, so that none compares equal.
int ScanGathered(pt_maker* m) {
  for (uint32_t p = m->base_fill; p < m->fill; ++p) {
    m->base_block[p] = static_cast<uint8_t>(~m->target_block[p]);
  }
  const uint32_t count = m->fill;
  m->fill = 0;
  m->base_fill = 0;
  return ScanBlock(m, m->target_block, m->base_block, count, m->fed - count);
}

int PutTrailer(pt_maker* m) {
  if (!Room(m, ptcore::kTrailerSize)) return m->failure;
  ptcore::EnvelopeTrailer trailer;
  trailer.classic_length = m->classic_length;
  trailer.classic_crc = m->classic_crc;
  ptcore::StoreEnvelopeTrailer(trailer, m->out + m->out_used);
  m->out_used += ptcore::kTrailerSize;
  return 0;
}

}  // namespace

extern "C" {

size_t pt_maker_size(void) { return ptcore::ObjectSize<pt_maker>(); }

int pt_maker_init(void* mem, size_t mem_len, const pt_make_options* options,
                  pt_write_fn write, void* user, pt_maker** out) {
  if (out != nullptr) *out = nullptr;
  if (mem == nullptr || options == nullptr || write == nullptr ||
      out == nullptr) {
    return PT_E_ARGUMENT;
  }
  if (mem_len < pt_maker_size()) return PT_E_MEMORY;
  if (options->struct_size < sizeof(pt_make_options)) return PT_E_STRUCT;
  if ((options->flags & ~(PT_MAKE_CHECKED | PT_MAKE_NO_CRC)) ||
      (options->flags & PT_MAKE_CHECKED && options->flags & PT_MAKE_NO_CRC)) {
    return PT_E_ARGUMENT;
  }
  // A classic header of 2^63 or more reads as a damaged signature: no
  // reader would take the patch.
  if (!(options->flags & PT_MAKE_CHECKED) &&
      options->target_length > ptcore::kMaxClassicLength) {
    return PT_E_ARGUMENT;
  }
  // Not value-initialised: the blocks are filled before they are read.
  pt_maker* const m = new (ptcore::AlignFor<pt_maker>(mem)) pt_maker;
  std::memset(m, 0, offsetof(pt_maker, target_block));
  m->write = write;
  m->user = user;
  m->options = *options;
  m->options.struct_size = sizeof m->options;
  *out = m;
  return PT_OK;
}

int pt_make_feed(pt_maker* m, const void* target_bytes, size_t n,
                 const void* base_bytes, size_t base_n) {
  if (m == nullptr || (target_bytes == nullptr && n != 0) ||
      (base_bytes == nullptr && base_n != 0) || base_n > n) {
    return PT_E_ARGUMENT;
  }
  if (m->failure != 0) return m->failure;
  if (m->finished) return PT_E_STATE;
  if (n > m->options.target_length - m->fed || (m->base_ended && base_n != 0)) {
    return Fail(m, PT_E_INPUT_LENGTH);
  }
  if (!m->started) PutHeader(m);
  const uint8_t* target = static_cast<const uint8_t*>(target_bytes);
  const uint8_t* base = static_cast<const uint8_t*>(base_bytes);
  if (!(m->options.flags & PT_MAKE_NO_CRC)) {
    m->target_crc = ptcore::UpdateCrc32(target, n, m->target_crc);
  }
  const bool base_ends = base_n < n;
  while (n != 0) {
    // Whole blocks of both are scanned where the caller holds them.
    if (m->fill == 0 && n >= kBlockSize && base_n >= kBlockSize) {
      m->fed += kBlockSize;
      const int status =
          ScanBlock(m, target, base, kBlockSize, m->fed - kBlockSize);
      if (status != 0) return status;
      target += kBlockSize;
      base += kBlockSize;
      n -= kBlockSize;
      base_n -= kBlockSize;
      continue;
    }
    const uint32_t room = kBlockSize - m->fill;
    const uint32_t take = n < room ? static_cast<uint32_t>(n) : room;
    const uint32_t take_base =
        base_n < take ? static_cast<uint32_t>(base_n) : take;
    std::memcpy(m->target_block + m->fill, target, take);
    if (take_base != 0) std::memcpy(m->base_block + m->fill, base, take_base);
    m->fill += take;
    m->base_fill += take_base;
    m->fed += take;
    target += take;
    base += take_base;
    n -= take;
    base_n -= take_base;
    if (m->fill == kBlockSize) {
      const int status = ScanGathered(m);
      if (status != 0) return status;
    }
  }
  if (base_ends) m->base_ended = true;
  return 0;
}

int pt_make_zeros(pt_maker* m, uint64_t n) {
  if (m == nullptr) return PT_E_ARGUMENT;
  if (m->failure != 0) return m->failure;
  if (m->finished) return PT_E_STATE;
  if (n > m->options.target_length - m->fed || (m->base_ended && n != 0)) {
    return Fail(m, PT_E_INPUT_LENGTH);
  }
  if (!m->started) PutHeader(m);
  if (!(m->options.flags & PT_MAKE_NO_CRC)) {
    m->target_crc = ptcore::UpdateCrc32Zeros(n, m->target_crc);
  }
  // The base has not ended, so the gathered block holds both sides alike:
  // zeros join it up to its end, whole blocks of zeros are equal and give
  // no record, and what is left starts the next block.
  while (n != 0) {
    if (m->fill == 0 && n >= kBlockSize) {
      const uint64_t whole = n / kBlockSize * kBlockSize;
      m->fed += whole;
      n -= whole;
      continue;
    }
    const uint32_t room = kBlockSize - m->fill;
    const uint32_t take = n < room ? static_cast<uint32_t>(n) : room;
    std::memset(m->target_block + m->fill, 0, take);
    std::memset(m->base_block + m->fill, 0, take);
    m->fill += take;
    m->base_fill += take;
    m->fed += take;
    n -= take;
    if (m->fill == kBlockSize) {
      const int status = ScanGathered(m);
      if (status != 0) return status;
    }
  }
  return 0;
}

int pt_make_finish(pt_maker* m, uint32_t* target_crc) {
  if (target_crc != nullptr) *target_crc = 0;
  if (m == nullptr) return PT_E_ARGUMENT;
  if (m->failure != 0) return m->failure;
  if (m->finished) return PT_E_STATE;
  if (m->fed != m->options.target_length) return Fail(m, PT_E_INPUT_LENGTH);
  const bool checked = m->options.flags & PT_MAKE_CHECKED;
  if (checked && m->target_crc != m->options.target_crc) {
    return Fail(m, PT_E_INPUT_CRC);
  }
  if (!m->started) PutHeader(m);
  int status = m->fill != 0 ? ScanGathered(m) : 0;
  if (status == 0 && checked) status = PutTrailer(m);
  if (status == 0) status = Flush(m);
  if (status != 0) return status;
  m->finished = true;
  if (target_crc != nullptr) *target_crc = m->target_crc;
  return PT_OK;
}

}  // extern "C"
