// The small pt_* functions: version, messages, CRC-32, the header, and the
// record iterators over a patch in memory (by record and by erase block).
#include <cstdint>
#include <cstring>
#include <new>

#include "include/patchtools.h"
#include "lib/api_support.h"
#include "lib/crc32.h"
#include "lib/record_walk.h"

namespace ptcore {

void FillPatchInfo(const PatchIdentity& id, pt_patch_info* info) {
  info->struct_size = sizeof *info;
  info->checked = id.checked ? 1 : 0;
  info->target_length = id.target_length;
  info->header_length = id.header_length;
  info->base_length = id.base_length;
  info->base_crc = id.base_crc;
  info->target_crc = id.target_crc;
}

int CopyPatchInfo(const PatchIdentity& id, pt_patch_info* info) {
  const size_t size = info->struct_size;
  if (size < offsetof(pt_patch_info, header_length)) return PT_E_STRUCT;
  pt_patch_info full;
  FillPatchInfo(id, &full);
  // Only as far as the caller's struct reaches; its struct_size stays.
  std::memcpy(
      reinterpret_cast<uint8_t*>(info) + sizeof info->struct_size,
      reinterpret_cast<const uint8_t*>(&full) + sizeof full.struct_size,
      (size < sizeof full ? size : sizeof full) - sizeof full.struct_size);
  return PT_OK;
}

void FillFault(const WalkFault& fault, uint64_t records, pt_fault* out) {
  out->struct_size = sizeof *out;
  out->code = fault.status;
  out->patch_offset = fault.at;
  out->record_index = records;
  out->record_start = fault.record_at;
  out->fields_read = fault.fields_read;
  out->offset = fault.offset;
  out->length = fault.length;
  out->covered_to = fault.covered_to;
  out->data = fault.data;
  out->data_read = fault.data_read;
}

}  // namespace ptcore

struct pt_records {
  ptcore::RecordWalk walk;
  const uint8_t* patch;
  size_t length;
  size_t next;  // the first byte not yet walked
  bool ended;
  bool in_pieces;    // pt_records_start: the bytes come by pt_records_give
  bool input_ended;  // pt_records_give(..., 0): no piece after these
  uint64_t records;  // handed out so far
};

// Where a block's records begin: the walk after the record in hand, that
// record, and how much of it earlier blocks took. A whole patch is in
// memory, so a record's data points into it and stays valid in a copy.
struct BlockCursor {
  pt_records records;
  pt_record record;
  size_t taken;
  bool has_record;  // false once the records have ended
};

// A patch in pieces (pt_blocks_start) cannot be walked again, so each
// block's records are laid, as they come, over a copy of the block that
// lives in the caller's memory after the object: `block` (block_size
// bytes) and `laid` (a bit per byte: which of them a record wrote). The
// record that reaches past the block waits in `pending` until the next
// block starts. Its data stay valid meanwhile: the walk takes the next
// record, and asks for the next piece, only once it is laid whole.
struct PendingRecord {
  uint64_t offset;  // where its bytes not yet laid begin
  size_t length;    // how many of them
  const uint8_t* data;
};

struct pt_blocks {
  BlockCursor next;    // the first record of the block after the current one
  BlockCursor start;   // the current block's first record, for apply
  BlockCursor replay;  // apply's walk, here rather than on a small stack
  uint64_t block_size;
  uint64_t target_length;
  uint64_t index;
  int failed;
  bool has_block;
  bool ended;
  // pt_blocks_start only.
  bool in_pieces;
  bool building;     // `block` holds the records of block `index` so far
  bool has_pending;  // `pending` holds a record not yet laid whole
  bool records_ended;
  uint8_t* block;
  uint8_t* laid;
  PendingRecord pending;
};

namespace {

// Reads the header of the n bytes at `patch` into a new iterator.
int StartRecords(pt_records* it, const void* patch, size_t n) {
  it->walk.Start(false);
  it->patch = static_cast<const uint8_t*>(patch);
  it->length = n;
  while (!it->walk.has_header()) {
    size_t used = 0;
    ptcore::WalkEvent event;
    ptcore::WalkRecord record;
    const int status = it->walk.Step(it->patch + it->next, n - it->next, &used,
                                     &event, &record);
    if (status != 0) return status;
    it->next += used;
    if (event == ptcore::WalkEvent::kNone) return PT_E_HEADER;
  }
  return PT_OK;
}

// Lays the records of the block that `at` starts, over `buf` (may be null:
// only walks them), and leaves `at` at the next block's first record.
int WalkBlock(BlockCursor* at, uint64_t block_start, uint64_t block_size,
              uint8_t* buf) {
  // Counted from the block's start: the last block of a 2^64-byte target
  // ends at 2^64, which no uint64_t holds.
  while (at->has_record) {
    const pt_record& r = at->record;
    const uint64_t from = r.offset + at->taken - block_start;
    if (from >= block_size) return PT_OK;
    const uint64_t rest = r.length - at->taken;
    const uint64_t room = block_size - from;
    const size_t n = static_cast<size_t>(rest < room ? rest : room);
    if (buf != nullptr) std::memcpy(buf + from, r.data + at->taken, n);
    if (rest > room) {  // the rest belongs to the next block
      at->taken += n;
      return PT_OK;
    }
    at->taken = 0;
    const int status = pt_records_next(&at->records, &at->record);
    if (status == PT_END) {
      at->has_record = false;
    } else if (status != PT_OK) {
      return status;
    }
  }
  return PT_OK;
}

// Lays what of the pending record falls in the block being built; true
// when the record reaches past the block (the rest stays pending).
bool LayPending(pt_blocks* it) {
  PendingRecord& p = it->pending;
  const uint64_t block_start = it->index * it->block_size;
  // Counted from the block's start, as in WalkBlock.
  const uint64_t from = p.offset - block_start;
  if (from < it->block_size) {
    const uint64_t room = it->block_size - from;
    const size_t n = static_cast<size_t>(p.length < room ? p.length : room);
    std::memcpy(it->block + from, p.data, n);
    for (size_t i = static_cast<size_t>(from); i < from + n; ++i) {
      it->laid[i / 8] = static_cast<uint8_t>(it->laid[i / 8] | 1u << (i % 8));
    }
    p.offset += n;
    p.length -= n;
    p.data += n;
    if (p.length == 0) {
      it->has_pending = false;
      return false;
    }
  }
  return true;
}

// The next record of a patch in pieces into `pending`: PT_OK, PT_END,
// PT_MORE or the error.
int TakeRecord(pt_blocks* it) {
  pt_record r;
  const int status = pt_records_next(&it->next.records, &r);
  if (status != PT_OK) return status;
  it->pending.offset = r.offset;
  it->pending.length = r.length;
  it->pending.data = r.data;
  it->has_pending = true;
  return PT_OK;
}

// pt_blocks_next for a patch in pieces.
int NextBlockInPieces(pt_blocks* it, pt_block* block) {
  if (it->has_block) {  // the block given last is done with
    it->has_block = false;
    it->building = false;
  }
  for (;;) {
    if (!it->building && it->has_pending) {
      it->index = it->pending.offset / it->block_size;
      std::memset(it->laid, 0, static_cast<size_t>((it->block_size + 7) / 8));
      it->target_length = it->next.records.walk.identity().target_length;
      it->building = true;
    }
    // A block is whole once a record reaches past it, or the records have
    // ended: that record, or the trailer, is checked before it is given.
    bool whole = false;
    if (it->building) {
      whole = it->records_ended || (it->has_pending && LayPending(it));
    } else if (it->records_ended) {
      it->ended = true;
      return PT_END;
    }
    if (whole) {
      const uint64_t offset = it->index * it->block_size;
      it->has_block = true;
      block->index = it->index;
      block->offset = offset;
      const uint64_t left = it->target_length - offset;  // a record is inside
      block->length =
          static_cast<size_t>(left < it->block_size ? left : it->block_size);
      return PT_OK;
    }
    const int status = TakeRecord(it);
    if (status == PT_MORE) return PT_MORE;
    if (status == PT_END) {
      it->records_ended = true;
    } else if (status != PT_OK) {
      return it->failed = status;
    }
  }
}

}  // namespace

extern "C" {

// The header's numbers, spelled once.
#define PT_TEXT(x) #x
#define PT_VERSION_TEXT(a, b, c) PT_TEXT(a) "." PT_TEXT(b) "." PT_TEXT(c)

const char* pt_version(void) {
  return PT_VERSION_TEXT(PT_VERSION_MAJOR, PT_VERSION_MINOR, PT_VERSION_PATCH);
}

unsigned pt_version_number(void) { return PT_VERSION_NUMBER; }

const char* pt_strerror(int status) {
  switch (status) {
    case PT_OK:
      return "success";
    case PT_END:
      return "no more records";
    case PT_MORE:
      return "the bytes given are used up";
    case PT_E_ARGUMENT:
      return "invalid argument";
    case PT_E_MEMORY:
      return "not enough memory given";
    case PT_E_STRUCT:
      return "structure of an unknown size";
    case PT_E_STATE:
      return "call out of order";
    case PT_E_HEADER:
      return "the patch ends inside its header";
    case PT_E_TRUNCATED:
      return "the patch is cut short";
    case PT_E_ORDER:
      return "a record overlaps or comes before the record before it";
    case PT_E_RANGE:
      return "a record reaches beyond the target length";
    case PT_E_SIGNATURE:
      return "not a patch, or a damaged checked patch";
    case PT_E_ENVELOPE:
      return "the checked patch's header is damaged";
    case PT_E_UNSUPPORTED:
      return "a checked patch of an unknown version or with unknown flags";
    case PT_E_TRAILER:
      return "the checked patch is damaged: its trailer does not match";
    case PT_E_TRAILING:
      return "bytes after the checked patch's end";
    case PT_E_NOT_CHECKED:
      return "not a checked patch";
    case PT_E_BASE_SHORT:
      return "the base is shorter than the patch expects";
    case PT_E_TARGET_CRC:
      return "the result's CRC-32 is not the target's: wrong base";
    case PT_E_REFUSED:
      return "the patch was refused";
    case PT_E_READ:
      return "cannot read the base";
    case PT_E_WRITE:
      return "cannot write the result";
    case PT_E_SET_LENGTH:
      return "cannot set the result's length";
    case PT_E_SYNC:
      return "cannot sync the result";
    case PT_E_CHECKPOINT:
      return "the checkpoint failed";
    case PT_E_INPUT_LENGTH:
      return "the target fed is not target_length bytes, or the base goes "
             "on after it ended";
    case PT_E_INPUT_CRC:
      return "the target fed is not the one whose CRC-32 was given";
    case PT_E_SYSTEM:
      return "the system refused a call on a file";
    case PT_E_NOT_BASE:
      return "the base is not the patch's";
    case PT_E_EXPECTED_CRC:
      return "the result's CRC-32 is not the expected one";
    case PT_E_DAMAGED:
      return "the patch is damaged";
    case PT_E_CHANGED:
      return "an input changed while it was being read";
    case PT_E_UNSUITABLE:
      return "an operand that cannot serve";
    default:
      return "unknown error";
  }
}

uint32_t pt_crc32(uint32_t crc, const void* bytes, size_t n) {
  if (bytes == nullptr) return crc;
  return ptcore::UpdateCrc32(static_cast<const uint8_t*>(bytes), n, crc);
}

int pt_peek_header(const void* bytes, size_t n, pt_patch_info* info) {
  if ((bytes == nullptr && n != 0) || info == nullptr) return PT_E_ARGUMENT;
  ptcore::RecordWalk walk;
  walk.Start(false);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (!walk.has_header()) {
    size_t used = 0;
    ptcore::WalkEvent event;
    ptcore::WalkRecord record;
    const int status = walk.Step(p + done, n - done, &used, &event, &record);
    if (status != 0) return status;
    done += used;
    if (event == ptcore::WalkEvent::kNone) return PT_E_HEADER;
  }
  return ptcore::CopyPatchInfo(walk.identity(), info);
}

size_t pt_records_size(void) { return ptcore::ObjectSize<pt_records>(); }

int pt_records_init(void* mem, size_t mem_len, const void* patch, size_t n,
                    pt_records** out) {
  if (out != nullptr) *out = nullptr;
  if (mem == nullptr || out == nullptr || (patch == nullptr && n != 0)) {
    return PT_E_ARGUMENT;
  }
  if (mem_len < pt_records_size()) return PT_E_MEMORY;
  pt_records* const it = new (ptcore::AlignFor<pt_records>(mem)) pt_records();
  const int status = StartRecords(it, patch, n);
  if (status != PT_OK) return status;
  *out = it;
  return PT_OK;
}

int pt_records_next(pt_records* it, pt_record* record) {
  if (it == nullptr || record == nullptr) return PT_E_ARGUMENT;
  if (it->ended) return PT_END;
  for (;;) {
    size_t used = 0;
    ptcore::WalkEvent event;
    ptcore::WalkRecord found;
    const int status = it->walk.Step(
        it->patch + it->next, it->length - it->next, &used, &event, &found);
    it->next += used;
    if (status != 0) return status;
    if (event == ptcore::WalkEvent::kRecord) {
      record->offset = found.offset;
      record->length = found.length;
      record->data = found.data;
      record->patch_offset = found.patch_offset;
      ++it->records;
      return PT_OK;
    }
    if (event == ptcore::WalkEvent::kNone) {
      if (it->in_pieces && !it->input_ended) return PT_MORE;
      const int end = it->walk.Finish();
      if (end != 0) return end;
      it->ended = true;
      return PT_END;
    }
    // kHeader (pieces only: pt_records_init reads the header itself), or
    // kEnd: the trailer matched; only the end of the bytes may follow.
  }
}

int pt_records_start(void* mem, size_t mem_len, pt_records** out) {
  if (out != nullptr) *out = nullptr;
  if (mem == nullptr || out == nullptr) return PT_E_ARGUMENT;
  if (mem_len < pt_records_size()) return PT_E_MEMORY;
  pt_records* const it = new (ptcore::AlignFor<pt_records>(mem)) pt_records();
  it->walk.Start(false);
  it->in_pieces = true;
  *out = it;
  return PT_OK;
}

int pt_records_give(pt_records* it, const void* bytes, size_t n) {
  if (it == nullptr || (bytes == nullptr && n != 0)) return PT_E_ARGUMENT;
  if (!it->in_pieces || it->input_ended || it->next < it->length) {
    return PT_E_STATE;
  }
  it->patch = static_cast<const uint8_t*>(bytes);
  it->length = n;
  it->next = 0;
  if (n == 0) it->input_ended = true;
  return PT_OK;
}

int pt_records_info(const pt_records* it, pt_patch_info* info) {
  if (it == nullptr || info == nullptr) return PT_E_ARGUMENT;
  if (!it->walk.has_header()) return PT_E_STATE;
  return ptcore::CopyPatchInfo(it->walk.identity(), info);
}

int pt_records_fault(const pt_records* it, pt_fault* fault) {
  if (it == nullptr || fault == nullptr) return PT_E_ARGUMENT;
  const size_t size = fault->struct_size;
  if (size < offsetof(pt_fault, record_index)) return PT_E_STRUCT;
  ptcore::WalkFault found;
  if (!it->walk.Fault(&found)) return PT_E_STATE;
  pt_fault full;
  ptcore::FillFault(found, it->records, &full);
  // Only as far as the caller's struct reaches; its struct_size stays.
  std::memcpy(
      reinterpret_cast<uint8_t*>(fault) + sizeof fault->struct_size,
      reinterpret_cast<const uint8_t*>(&full) + sizeof full.struct_size,
      (size < sizeof full ? size : sizeof full) - sizeof full.struct_size);
  return PT_OK;
}

size_t pt_blocks_size(void) { return ptcore::ObjectSize<pt_blocks>(); }

int pt_blocks_init(void* mem, size_t mem_len, const void* patch, size_t n,
                   size_t block_size, pt_blocks** out) {
  if (out != nullptr) *out = nullptr;
  if (mem == nullptr || out == nullptr || (patch == nullptr && n != 0) ||
      block_size == 0 || (block_size & (block_size - 1)) != 0) {
    return PT_E_ARGUMENT;
  }
  if (mem_len < pt_blocks_size()) return PT_E_MEMORY;
  pt_blocks* const it = new (ptcore::AlignFor<pt_blocks>(mem)) pt_blocks();
  it->block_size = block_size;
  int status = StartRecords(&it->next.records, patch, n);
  if (status != PT_OK) return status;
  it->target_length = it->next.records.walk.identity().target_length;
  status = pt_records_next(&it->next.records, &it->next.record);
  // A fault in the first record is pt_blocks_next's to report, as with
  // any other record.
  if (status != PT_OK && status != PT_END) it->failed = status;
  it->next.has_record = status == PT_OK;
  *out = it;
  return PT_OK;
}

int pt_blocks_next(pt_blocks* it, pt_block* block) {
  if (it == nullptr || block == nullptr) return PT_E_ARGUMENT;
  if (it->failed != 0) return it->failed;
  if (it->ended) return PT_END;
  if (it->in_pieces) return NextBlockInPieces(it, block);
  if (!it->next.has_record) {
    it->has_block = false;
    it->ended = true;
    return PT_END;
  }
  const uint64_t first = it->next.record.offset + it->next.taken;
  const uint64_t index = first / it->block_size;
  const uint64_t offset = index * it->block_size;
  it->start = it->next;
  it->has_block = false;
  // Every record of the block is checked before the block is given.
  const int status = WalkBlock(&it->next, offset, it->block_size, nullptr);
  if (status != PT_OK) {
    it->failed = status;
    return status;
  }
  it->index = index;
  it->has_block = true;
  block->index = index;
  block->offset = offset;
  const uint64_t left = it->target_length - offset;  // a record is inside
  block->length =
      static_cast<size_t>(left < it->block_size ? left : it->block_size);
  return PT_OK;
}

int pt_blocks_apply(pt_blocks* it, uint8_t* block_buf) {
  if (it == nullptr || block_buf == nullptr) return PT_E_ARGUMENT;
  if (it->failed != 0) return it->failed;
  if (!it->has_block) return PT_E_STATE;
  if (it->in_pieces) {
    const size_t n = static_cast<size_t>(it->block_size);
    for (size_t i = 0; i < n; ++i) {
      if (it->laid[i / 8] & (1u << (i % 8))) block_buf[i] = it->block[i];
    }
    return PT_OK;
  }
  // A copy: apply may be called again, and next goes on from `next`.
  it->replay = it->start;
  return WalkBlock(&it->replay, it->index * it->block_size, it->block_size,
                   block_buf);
}

size_t pt_blocks_start_size(size_t block_size) {
  if (block_size == 0 || (block_size & (block_size - 1)) != 0) return 0;
  const size_t object = pt_blocks_size();
  // The block and a bit per byte; more than any memory there is: SIZE_MAX.
  if (block_size > (SIZE_MAX - object) / 2) return SIZE_MAX;
  return object + block_size + (block_size + 7) / 8;
}

int pt_blocks_start(void* mem, size_t mem_len, size_t block_size,
                    pt_blocks** out) {
  if (out != nullptr) *out = nullptr;
  const size_t needed = pt_blocks_start_size(block_size);
  if (mem == nullptr || out == nullptr || needed == 0) return PT_E_ARGUMENT;
  if (mem_len < needed) return PT_E_MEMORY;
  uint8_t* const at = ptcore::AlignFor<pt_blocks>(mem);
  pt_blocks* const it = new (at) pt_blocks();
  it->block_size = block_size;
  it->in_pieces = true;
  it->block = at + sizeof(pt_blocks);
  it->laid = it->block + block_size;
  pt_records* const records = &it->next.records;
  records->walk.Start(false);
  records->in_pieces = true;
  *out = it;
  return PT_OK;
}

int pt_blocks_give(pt_blocks* it, const void* bytes, size_t n) {
  if (it == nullptr || (bytes == nullptr && n != 0)) return PT_E_ARGUMENT;
  if (!it->in_pieces) return PT_E_STATE;
  return pt_records_give(&it->next.records, bytes, n);
}

int pt_blocks_info(const pt_blocks* it, pt_patch_info* info) {
  if (it == nullptr || info == nullptr) return PT_E_ARGUMENT;
  return pt_records_info(&it->next.records, info);
}

}  // extern "C"
