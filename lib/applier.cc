// The apply engine behind pt_applier_*: a window of the result in the
// caller's memory, filled with the base's bytes and the records that fall
// in it, summed and written when the next record lies behind it.
#include <cstring>
#include <new>

#include "include/patchtools.h"
#include "lib/api_support.h"
#include "lib/crc32.h"
#include "lib/record_walk.h"

using ptcore::RecordWalk;
using ptcore::WalkEvent;
using ptcore::WalkRecord;

namespace {

// The smallest window; more memory makes it larger.
constexpr size_t kMinWindow = 512;

// The block of most file systems.
constexpr size_t kBlock = 4096;

// In place, records this close are written in one piece together with the
// base's bytes between them, which the window holds as they are on disk: a
// patch of many small records then costs a write per few KiB, not one per
// record.
constexpr size_t kJoinGap = 4096;

constexpr unsigned kKnownFlags =
    PT_IN_PLACE | PT_CHECK_ONLY | PT_NO_CRC | PT_REQUIRE_CHECKED;

// The part of pt_target_ops that this library knows; callbacks that the
// caller's struct is too short to hold stay null.
struct TargetOps {
  int (*read)(void*, uint64_t, void*, size_t, size_t*);
  int (*write)(void*, uint64_t, const void*, size_t);
  int (*set_length)(void*, uint64_t);
  int (*sync)(void*);
  int (*checkpoint)(void*, uint64_t, uint64_t);
  int (*identity)(void*, const pt_patch_info*);
  int (*zeros)(void*, uint64_t, uint64_t*, uint64_t*);
};

}  // namespace

struct pt_applier {
  RecordWalk walk;
  TargetOps ops;
  void* user;
  unsigned flags;
  bool sum;         // the result's CRC-32 is computed
  bool needs_base;  // the base is read: to copy it, or to sum it
  bool writes;      // anything is written at all
  int failure;
  bool finished;
  bool busy;  // inside pt_feed or pt_finish: a callback is not to re-enter

  uint64_t target_length;
  uint64_t position;  // the result is final before this
  uint32_t crc;       // of the result before `position`
  uint64_t checkpoint_at;

  // Durable checkpoints: every `every_bytes` of patch or `every_records`
  // records (0: per window, unsynced), counted from `since_bytes` and
  // `since_records`.
  uint64_t every_bytes;
  uint64_t every_records;
  uint64_t since_bytes;
  uint64_t since_records;
  // Records that end at or before it are already in place: not written.
  uint64_t resume_offset;

  // The window: the result's bytes [window_start, window_start +
  // window_length) in buffer. `have` of them came from the base; the
  // records placed so far end at `covered`, those placed or found already
  // in place at `touched`. The first `zero_run` bytes are a run of the
  // base's zeros that were not read.
  uint8_t* buffer;
  size_t buffer_size;
  bool window_open;
  uint64_t window_start;
  size_t window_length;
  size_t have;
  size_t covered;
  size_t touched;
  size_t zero_run;
  // Bytes of the window still to be written, in place: one run of adjacent
  // records. Without the base, the buffer holds only this run.
  uint64_t run_start;
  size_t run_length;
  size_t run_in_buffer;  // where the run starts in buffer
};

namespace {

int Fail(pt_applier* a, int status) {
  if (a->failure == 0) a->failure = status;
  return a->failure;
}

int Call(pt_applier* a, int result, int status) {
  return result == 0 ? 0 : Fail(a, status);
}

int WriteRun(pt_applier* a) {
  if (a->run_length == 0) return 0;
  const size_t length = a->run_length;
  a->run_length = 0;
  return Call(
      a,
      a->ops.write(a->user, a->run_start, a->buffer + a->run_in_buffer, length),
      PT_E_WRITE);
}

// At least once per window of result, and only where everything before
// `target_offset` is written.
int Checkpoint(pt_applier* a, uint64_t patch_offset, uint64_t target_offset,
               bool force) {
  if (a->ops.checkpoint == nullptr) return 0;
  // With durable checkpoints only DurableCheckpoint and pt_finish call it.
  if (!force && (a->every_bytes != 0 || a->every_records != 0)) return 0;
  if (!force && target_offset - a->checkpoint_at < a->buffer_size) return 0;
  a->checkpoint_at = target_offset;
  return Call(a, a->ops.checkpoint(a->user, patch_offset, target_offset),
              PT_E_CHECKPOINT);
}

// The base's bytes for the whole window, up to its end or the base's.
int LoadBase(pt_applier* a) {
  while (a->have < a->window_length) {
    size_t got = 0;
    if (a->ops.read(a->user, a->window_start + a->have, a->buffer + a->have,
                    a->window_length - a->have, &got) != 0) {
      return Fail(a, PT_E_READ);
    }
    if (got == 0) break;  // the base ends here
    if (got > a->window_length - a->have) return Fail(a, PT_E_READ);
    a->have += got;
  }
  return 0;
}

// Opens a window at the position, which no record before `until` reaches.
// A run of the base's zeros that starts there is only summed, as far as
// `until`, and the window stays closed (a checkpoint may follow); otherwise
// the window holds the base's bytes, a run's first without a read, and
// ends where the next run begins.
int OpenWindow(pt_applier* a, uint64_t until, uint64_t patch_offset) {
  const uint64_t left = a->target_length - a->position;
  uint64_t size = left < a->buffer_size ? left : a->buffer_size;
  uint64_t zeros = 0;
  // The data behind a run, up to the next one, may share the window.
  for (uint64_t at = a->position;
       a->ops.zeros != nullptr && at < a->position + size;) {
    uint64_t start = 0;
    uint64_t count = 0;
    if (a->ops.zeros(a->user, at, &start, &count) != 0) {
      return Fail(a, PT_E_READ);
    }
    if (count == 0 || start >= a->position + size) break;
    if (start > at) {
      size = start - a->position;
      break;
    }
    if (at != a->position) break;  // a run that goes on: ask no more
    zeros = count < left ? count : left;
    const uint64_t skip =
        zeros < until - a->position ? zeros : until - a->position;
    if (skip != 0) {
      if (a->sum) a->crc = ptcore::UpdateCrc32Zeros(skip, a->crc);
      a->position += skip;
      return Checkpoint(a, patch_offset, a->position, false);
    }
    at += zeros;
  }
  a->window_open = true;
  a->window_start = a->position;
  a->window_length = static_cast<size_t>(size);
  a->zero_run = zeros < size ? static_cast<size_t>(zeros) : a->window_length;
  std::memset(a->buffer, 0, a->zero_run);
  a->have = a->zero_run;
  a->covered = 0;
  a->touched = 0;
  return LoadBase(a);
}

// The result's bytes [covered, end) of the window are the base's: it must
// hold them.
int KeepBase(pt_applier* a, size_t end) {
  if (end > a->covered && end > a->have) return Fail(a, PT_E_BASE_SHORT);
  return 0;
}

// Sums and writes the window, which is final: every record in it is placed.
// A window that opened in a run of zeros ends with its last record when
// the run goes on behind it: the next one passes over the rest.
int CloseWindow(pt_applier* a, uint64_t patch_offset) {
  if (a->touched < a->zero_run && a->touched < a->window_length) {
    a->window_length = a->touched;
  }
  int status = KeepBase(a, a->window_length);
  if (status != 0) return status;
  if (a->sum) a->crc = ptcore::UpdateCrc32(a->buffer, a->window_length, a->crc);
  if (a->writes && !(a->flags & PT_IN_PLACE)) {
    status = Call(
        a, a->ops.write(a->user, a->window_start, a->buffer, a->window_length),
        PT_E_WRITE);
  } else if (a->writes) {
    status = WriteRun(a);
  }
  if (status != 0) return status;
  a->window_open = false;
  a->position = a->window_start + a->window_length;
  return Checkpoint(a, patch_offset, a->position, false);
}

// Lays a record, or its part that falls in the window, over the base's
// bytes there. A record that is already in place (`skip`) is only summed.
void PlaceInWindow(pt_applier* a, size_t at, const uint8_t* data, size_t count,
                   bool skip) {
  // A record already in place is summed as the storage holds it, so that
  // a checked patch's target CRC-32 proves it there; it must be there.
  a->touched = at + count;
  if (skip) return;
  std::memcpy(a->buffer + at, data, count);
  a->covered = at + count;
  if (!a->writes || !(a->flags & PT_IN_PLACE)) return;
  // In place only records are written, near ones together.
  if (a->run_length != 0 &&
      at - (a->run_in_buffer + a->run_length) <= kJoinGap) {
    a->run_length = at + count - a->run_in_buffer;
    return;
  }
  WriteRun(a);
  a->run_start = a->window_start + at;
  a->run_in_buffer = at;
  a->run_length = count;
}

// A record that a resumed apply finds already in place.
bool AlreadyInPlace(const pt_applier* a, const WalkRecord& record) {
  return (a->flags & PT_IN_PLACE) &&
         record.patch_offset + ptcore::kRecordOverhead + record.length <=
             a->resume_offset;
}

int ApplyRecord(pt_applier* a, const WalkRecord& record) {
  const bool skip = AlreadyInPlace(a, record);
  uint64_t offset = record.offset;
  const uint8_t* data = record.data;
  size_t left = record.length;
  while (left != 0) {
    if (!a->window_open) {
      const int status = OpenWindow(a, offset, record.patch_offset);
      if (status != 0) return status;
      continue;
    }
    const uint64_t window_end = a->window_start + a->window_length;
    if (offset >= window_end) {
      // A checkpoint here may be resumed from this record's start.
      const int status = CloseWindow(a, record.patch_offset);
      if (status != 0) return status;
      continue;
    }
    const size_t at = static_cast<size_t>(offset - a->window_start);
    int status = KeepBase(a, at);
    if (status != 0) return status;
    size_t count = a->window_length - at;
    if (count > left) count = left;
    PlaceInWindow(a, at, data, count, skip);
    if (a->failure != 0) return a->failure;
    offset += count;
    data += count;
    left -= count;
  }
  return 0;
}

// In place without a CRC-32 the base is never read: records go straight to
// the output, adjacent ones together through the buffer.
int ApplyRecordWithoutBase(pt_applier* a, const WalkRecord& record) {
  if (AlreadyInPlace(a, record)) {
    // Those come first: no run is open yet.
    a->position = record.offset + record.length;
    return 0;
  }
  const uint64_t run_end = a->run_start + a->run_length;
  if (a->run_length != 0 && (run_end != record.offset ||
                             a->run_length + record.length > a->buffer_size)) {
    const int status = WriteRun(a);
    if (status != 0) return status;
    a->position = run_end;
    const int checkpoint = Checkpoint(a, record.patch_offset, run_end, false);
    if (checkpoint != 0) return checkpoint;
  }
  if (!a->writes) {
    a->position = record.offset + record.length;
    return 0;
  }
  if (a->run_length == 0) {
    a->run_start = record.offset;
    a->run_in_buffer = 0;
  }
  std::memcpy(a->buffer + a->run_length, record.data, record.length);
  a->run_length += record.length;
  return 0;
}

// After a record ending at patch byte `patch_offset`: when the caller's
// interval is reached, everything held is written and synced, then the
// checkpoint says so.
int DurableCheckpoint(pt_applier* a, uint64_t patch_offset,
                      uint64_t record_bytes) {
  if (a->every_bytes == 0 && a->every_records == 0) return 0;
  a->since_bytes += record_bytes;
  a->since_records += 1;
  if (patch_offset <= a->resume_offset) {
    a->since_bytes = a->since_records = 0;  // nothing new is durable yet
    return 0;
  }
  if ((a->every_bytes == 0 || a->since_bytes < a->every_bytes) &&
      (a->every_records == 0 || a->since_records < a->every_records)) {
    return 0;
  }
  a->since_bytes = a->since_records = 0;
  if (!a->writes) return 0;
  int status = 0;
  if (a->needs_base) {
    // The window ends after the last record placed: the rest of it is
    // read again with the next window.
    if (a->window_open) {
      a->window_length = a->covered;
      status = CloseWindow(a, patch_offset);
    }
  } else {
    const uint64_t run_end = a->run_start + a->run_length;
    status = WriteRun(a);
    if (status == 0 && run_end > a->position) a->position = run_end;
  }
  if (status != 0) return status;
  if (a->ops.sync != nullptr && a->ops.sync(a->user) != 0) {
    return Fail(a, PT_E_SYNC);
  }
  return Checkpoint(a, patch_offset, a->position, true);
}

int TakeHeader(pt_applier* a) {
  const ptcore::PatchIdentity& id = a->walk.identity();
  a->target_length = id.target_length;
  if (a->ops.identity == nullptr) return 0;
  pt_patch_info info;
  std::memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  ptcore::FillPatchInfo(id, &info);
  return Call(a, a->ops.identity(a->user, &info), PT_E_REFUSED);
}

bool ValidOps(const TargetOps& ops, unsigned flags) {
  const bool check_only = flags & PT_CHECK_ONLY;
  const bool in_place = flags & PT_IN_PLACE;
  const bool sum = !(flags & PT_NO_CRC);
  if ((sum || !in_place) && ops.read == nullptr) return false;
  if (!check_only && ops.write == nullptr) return false;
  if (!check_only && (in_place || ops.zeros != nullptr) &&
      ops.set_length == nullptr) {
    return false;
  }
  return true;
}

int Feed(pt_applier* a, const void* bytes, size_t n, size_t* consumed) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  int status = 0;
  while (status == 0 && done < n) {
    size_t used = 0;
    WalkEvent event;
    WalkRecord record;
    status = a->walk.Step(p + done, n - done, &used, &event, &record);
    done += used;
    if (status != 0) {
      Fail(a, status);
      break;
    }
    if (event == WalkEvent::kHeader) {
      status = TakeHeader(a);
    } else if (event == WalkEvent::kRecord) {
      status = a->needs_base ? ApplyRecord(a, record)
                             : ApplyRecordWithoutBase(a, record);
      if (status == 0) {
        status = DurableCheckpoint(
            a, a->walk.position(),
            ptcore::kRecordOverhead + uint64_t{record.length});
      }
    }
  }
  if (consumed != nullptr) *consumed = done;
  return status;
}

int Finish(pt_applier* a, uint32_t* crc32) {
  int status = a->walk.Finish();
  if (status != 0) return Fail(a, status);
  const uint64_t patch_end = a->walk.position();
  if (a->needs_base) {
    // The rest of the result is the base's.
    while (status == 0 && (a->window_open || a->position < a->target_length)) {
      if (!a->window_open) {
        status = OpenWindow(a, a->target_length, patch_end);
      } else {
        status = CloseWindow(a, patch_end);
      }
    }
  } else if (a->writes) {
    status = WriteRun(a);
  }
  if (status != 0) return status;
  a->position = a->target_length;
  if (a->writes) {
    if (a->ops.set_length != nullptr &&
        a->ops.set_length(a->user, a->target_length) != 0) {
      return Fail(a, PT_E_SET_LENGTH);
    }
    if (a->ops.sync != nullptr && a->ops.sync(a->user) != 0) {
      return Fail(a, PT_E_SYNC);
    }
  }
  status = Checkpoint(a, patch_end, a->target_length, true);
  if (status != 0) return status;
  const ptcore::PatchIdentity& id = a->walk.identity();
  if (a->sum && id.checked && a->crc != id.target_crc) {
    return Fail(a, PT_E_TARGET_CRC);
  }
  a->finished = true;
  if (crc32 != nullptr) *crc32 = a->crc;
  return PT_OK;
}

}  // namespace

extern "C" {

size_t pt_applier_size(void) {
  return ptcore::ObjectSize<pt_applier>() + kMinWindow;
}

int pt_applier_init(void* mem, size_t mem_len, const pt_target_ops* ops,
                    void* user, const pt_apply_options* options,
                    pt_applier** out) {
  if (out != nullptr) *out = nullptr;
  if (mem == nullptr || ops == nullptr || out == nullptr) return PT_E_ARGUMENT;
  if (mem_len < pt_applier_size()) return PT_E_MEMORY;
  // The members are read up to the end of the struct the caller has.
  const size_t ops_size = ops->struct_size;
  if (ops_size < offsetof(pt_target_ops, read) + sizeof ops->read) {
    return PT_E_STRUCT;
  }
  unsigned flags = 0;
  pt_apply_options known_options;
  std::memset(&known_options, 0, sizeof known_options);
  if (options != nullptr) {
    // The first version's struct ended after flags; later fields are read
    // where the caller's struct holds them.
    const size_t size = options->struct_size;
    if (size < offsetof(pt_apply_options, flags) + sizeof options->flags) {
      return PT_E_STRUCT;
    }
    std::memcpy(&known_options, options,
                size < sizeof known_options ? size : sizeof known_options);
    flags = options->flags;
  }
  if (flags & ~kKnownFlags) return PT_E_ARGUMENT;
  TargetOps known;
  std::memset(&known, 0, sizeof known);
#define PT_TAKE_OP(name)                                              \
  if (ops_size >= offsetof(pt_target_ops, name) + sizeof ops->name) { \
    known.name = ops->name;                                           \
  }
  PT_TAKE_OP(read)
  PT_TAKE_OP(write)
  PT_TAKE_OP(set_length)
  PT_TAKE_OP(sync)
  PT_TAKE_OP(checkpoint)
  PT_TAKE_OP(identity)
  PT_TAKE_OP(zeros)
#undef PT_TAKE_OP
  if (!ValidOps(known, flags)) return PT_E_ARGUMENT;

  uint8_t* const base = ptcore::AlignFor<pt_applier>(mem);
  pt_applier* const a = new (base) pt_applier();
  a->walk.Start(flags & PT_REQUIRE_CHECKED);
  a->ops = known;
  a->user = user;
  a->flags = flags;
  a->sum = !(flags & PT_NO_CRC);
  a->needs_base = a->sum || !(flags & PT_IN_PLACE);
  a->writes = !(flags & PT_CHECK_ONLY);
  a->every_bytes = known_options.checkpoint_bytes;
  a->every_records = known_options.checkpoint_records;
  a->resume_offset = known_options.resume_offset;
  a->buffer = base + sizeof(pt_applier);
  a->buffer_size = static_cast<uint8_t*>(mem) + mem_len - a->buffer;
  // Where there is room for two, windows of whole blocks: a file's reads and
  // writes then start and end on its blocks.
  if (a->buffer_size >= 2 * kBlock) a->buffer_size -= a->buffer_size % kBlock;
  *out = a;
  return PT_OK;
}

// A callback that calls back in (pt_finish from the write callback, say)
// would find the window half written: it is refused, and changes nothing.
int pt_feed(pt_applier* a, const void* bytes, size_t n, size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (a == nullptr || (bytes == nullptr && n != 0)) return PT_E_ARGUMENT;
  if (a->busy) return PT_E_STATE;
  if (a->failure != 0) return a->failure;
  if (a->finished) return PT_E_STATE;
  a->busy = true;
  const int status = Feed(a, bytes, n, consumed);
  a->busy = false;
  return status;
}

int pt_finish(pt_applier* a, uint32_t* crc32) {
  if (crc32 != nullptr) *crc32 = 0;
  if (a == nullptr) return PT_E_ARGUMENT;
  if (a->busy) return PT_E_STATE;
  if (a->failure != 0) return a->failure;
  if (a->finished) return PT_E_STATE;
  a->busy = true;
  const int status = Finish(a, crc32);
  a->busy = false;
  return status;
}

int pt_progress(const pt_applier* a, uint64_t* patch_done,
                uint64_t* target_done, uint64_t* target_length) {
  if (a == nullptr) return PT_E_ARGUMENT;
  if (patch_done != nullptr) *patch_done = a->walk.position();
  if (target_done != nullptr) *target_done = a->position;
  if (target_length != nullptr) *target_length = a->target_length;
  return PT_OK;
}

int pt_applier_info(const pt_applier* a, pt_patch_info* info) {
  if (a == nullptr || info == nullptr) return PT_E_ARGUMENT;
  if (!a->walk.has_header()) return PT_E_STATE;
  return ptcore::CopyPatchInfo(a->walk.identity(), info);
}

}  // extern "C"
