/*
 * patchtools.h: making, applying and reading byte-level patches.
 *
 * A patch holds the target's length and records, each an absolute offset
 * and 1 to 256 bytes to be written there; every other byte of the target is
 * the base's byte at the same offset. A record never reads the target back,
 * so a patch applies front to back, in place, in constant memory, and
 * applying it again to a partly patched base completes it. A checked patch
 * (docs/patch_format.md) wraps the same records with the base's and the
 * target's length and CRC-32 and a trailer that shows a cut or damage.
 *
 * The rules for every function here but pt_apply_file and pt_make_file
 * (see "Files" below: they open files, allocate and are not for devices):
 *  - Nothing allocates. The caller hands each object its memory (at least
 *    pt_*_size() bytes, any alignment) and may reuse or free it once done.
 *  - Nothing prints, opens files or keeps global state. Objects are
 *    independent: different threads may use different objects at once; one
 *    object is used by one thread at a time. The one shared thing is the
 *    choice of CRC-32 code for this CPU, made once, safely, at first use.
 *  - Every function returns a pt_status (0 or a negative PT_E_* code) unless
 *    it says otherwise. After an error an object stays failed: later calls
 *    return the same code.
 *  - Callbacks return 0 to go on; any other value stops the object, and the
 *    call that ran the callback returns the callback's PT_E_* code
 *    (PT_E_READ for read, and so on). The caller keeps its own reason.
 *
 * Usable from C99 and C++; symbols start with pt_ (macros with PT_). Each
 * struct whose first field is struct_size has an initialiser, PT_*_INIT
 * (pt_file_options options = PT_FILE_OPTIONS_INIT;), that sets it and
 * leaves every other field 0 or null.
 */
#ifndef PATCHTOOLS_H
#define PATCHTOOLS_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define PT_API /* the static library only, on Windows */
#elif defined(__GNUC__)
#define PT_API __attribute__((visibility("default")))
#else
#define PT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; pt_version() gives the library's. */
#define PT_VERSION_MAJOR 1
#define PT_VERSION_MINOR 1
#define PT_VERSION_PATCH 0
#define PT_VERSION_NUMBER \
  (PT_VERSION_MAJOR * 10000 + PT_VERSION_MINOR * 100 + PT_VERSION_PATCH)

/* "1.1.0": the library that is running. */
PT_API const char* pt_version(void);

/* The library's PT_VERSION_NUMBER. */
PT_API unsigned pt_version_number(void);

typedef enum pt_status {
  PT_OK = 0,
  PT_END = 1,  /* pt_records_next: no record left (not an error) */
  PT_MORE = 2, /* pt_records_next, after pt_records_start: every byte given
                  is walked; give the next piece (not an error) */

  /* The call itself. */
  PT_E_ARGUMENT = -1, /* a null pointer, a missing callback, unknown flags */
  PT_E_MEMORY = -2,   /* less memory than pt_*_size() */
  PT_E_STRUCT = -3,   /* a struct_size this library does not know */
  PT_E_STATE = -4,    /* a call out of order (e.g. pt_feed after pt_finish) */

  /* The patch. Each is found before any byte the fault concerns is
     written. */
  PT_E_HEADER = -10,      /* the patch ends inside its header */
  PT_E_TRUNCATED = -11,   /* the patch ends inside a record, or a checked
                             patch before the end of its trailer */
  PT_E_ORDER = -12,       /* a record overlaps the one before or comes before
                             it */
  PT_E_RANGE = -13,       /* a record reaches beyond the target length */
  PT_E_SIGNATURE = -14,   /* the first bytes are neither a classic header nor
                             a checked patch's signature: a damaged checked
                             patch, or no patch */
  PT_E_ENVELOPE = -15,    /* a checked patch's header is damaged (its CRC-32,
                             or a target length that differs from the
                             classic header's) */
  PT_E_UNSUPPORTED = -16, /* a checked patch of a later version, or with
                             flags this library does not know */
  PT_E_TRAILER = -17,     /* a checked patch's trailer is damaged, or the
                             records differ from what it sums up */
  PT_E_TRAILING = -18,    /* bytes after a checked patch's trailer */
  PT_E_NOT_CHECKED = -19, /* a classic patch where PT_REQUIRE_CHECKED
                             asked for a checked one */

  /* The base and the result. */
  PT_E_BASE_SHORT = -30, /* the base ends before a byte that the result
                            keeps from it */
  PT_E_TARGET_CRC = -31, /* the result's CRC-32 is not the checked patch's
                            target CRC-32: the base was not the patch's */
  PT_E_REFUSED = -32,    /* the identity callback refused the patch */

  /* The callbacks. */
  PT_E_READ = -40,
  PT_E_WRITE = -41,
  PT_E_SET_LENGTH = -42,
  PT_E_SYNC = -43,
  PT_E_CHECKPOINT = -44,

  /* The maker's inputs. */
  PT_E_INPUT_LENGTH = -50, /* more or fewer target bytes than target_length,
                              or base bytes after the base had ended */
  PT_E_INPUT_CRC = -51,    /* the target fed has another CRC-32 than the one
                              given for a checked patch */

  /* pt_apply_file and pt_make_file (added in 1.1.0); the result names
     the file. */
  PT_E_SYSTEM = -60,       /* the system refused a call on a file: opening,
                              reading, writing, renaming (system_error) */
  PT_E_NOT_BASE = -61,     /* the base is not the patch's: too short, or
                              neither a checked patch's base nor its target */
  PT_E_EXPECTED_CRC = -62, /* the result's CRC-32 is not expected_crc */
  PT_E_DAMAGED = -63,      /* the patch file is damaged or cut short */
  PT_E_CHANGED = -64,      /* an input changed while it was being read */
  PT_E_UNSUITABLE = -65    /* an operand that cannot serve: the same file
                              twice, a pipe where one that can be positioned
                              is needed, a device too small, a journal of
                              another run, a base in use (mounted, attached
                              to a loop device) to patch in place */
} pt_status;

/* A short English description of a pt_status ("the patch ends inside a
   record"), for messages; never null, static. */
PT_API const char* pt_strerror(int status);

/* The CRC-32 of zlib, gzip and PNG: the CRC of the bytes before, `crc`,
   followed by n more. Start from 0. */
PT_API uint32_t pt_crc32(uint32_t crc, const void* bytes, size_t n);

/* ---- What a patch says about itself ------------------------------------ */

typedef struct pt_patch_info {
  size_t struct_size;     /* set by the caller: sizeof(pt_patch_info) */
  int checked;            /* 1: a checked patch; the fields below are set */
  uint64_t target_length; /* both forms */
  uint64_t header_length; /* bytes before the first record: 8 or 48 */
  uint64_t base_length;   /* checked only: the base the patch was made from */
  uint32_t base_crc;
  uint32_t target_crc; /* checked only: the result it makes */
} pt_patch_info;

/* pt_patch_info info = PT_PATCH_INFO_INIT; and likewise for each struct
   below that starts with struct_size: struct_size set, every other field 0
   or null, in C and C++ without a warning for fields left out. */
#define PT_PATCH_INFO_INIT \
  { sizeof(pt_patch_info), 0, 0, 0, 0, 0, 0 }

/* The smallest number of bytes that pt_peek_header needs: a checked
   patch's header and the classic header inside it. */
#define PT_PEEK_BYTES 48

/* Reads the header from the first n bytes of a patch (either form) into
   *info (whose struct_size the caller sets). PT_E_HEADER when they end
   inside it; a checked header's CRC-32 is checked. */
PT_API int pt_peek_header(const void* bytes, size_t n, pt_patch_info* info);

/* ---- Applying: push style ---------------------------------------------
 *
 * The caller feeds the patch's bytes as they come, in pieces of any size;
 * the applier reads the base and writes the result through callbacks. It
 * keeps one window of the result in the memory it was given: the base's
 * bytes there (through read), with the records that fall in it laid over
 * them; into a new output the whole window is written, in place only the
 * records' bytes (records less than 4 KiB apart in one write, with the
 * base's own bytes between them written back as they were). Every byte of
 * the result passes through a CRC-32.
 *
 * Order of callbacks: identity once, when the header has come, before any
 * other; then read and write, front to back through the result, with a
 * checkpoint at least once per window; at pt_finish the last windows,
 * set_length, sync, and a final checkpoint.
 *
 * What a streamed patch gets. A patch that can be read only once cannot be
 * checked whole before the first write. The applier then promises:
 *  - each record is checked (whole, in order, inside the target, the base
 *    long enough before it) before any of its bytes is written, and a
 *    damaged or cut patch stops with an error at the first fault;
 *  - what was written by then is records of this patch at their places and
 *    base bytes at their own places: in place, the base is partly patched,
 *    and applying the whole patch again completes it;
 *  - the checkpoint tells how far the result is final;
 *  - a checked patch's data bytes are proved only by its trailer: damage
 *    inside a record's data shows at the end (PT_E_TRAILER), after the
 *    record was written; a wrong base shows as PT_E_TARGET_CRC at pt_finish
 *    unless the caller compares the base first (identity callback; not on
 *    resume, where the base is partly patched: see identity below).
 * Where the patch can be read twice, run it once with PT_CHECK_ONLY and
 * then for real: nothing is written unless the whole patch is sound.
 */

typedef struct pt_applier pt_applier;

typedef struct pt_target_ops {
  /* Set to sizeof(pt_target_ops). A later library accepts this struct from
     callers built against this header. */
  size_t struct_size;

  /* The base's bytes at `offset`: up to n into buf, *got set to how many.
     Fewer than n only where the base ends. Needed into a new output, and
     in place for the CRC-32; may be null with PT_IN_PLACE and PT_NO_CRC. */
  int (*read)(void* user, uint64_t offset, void* buf, size_t n, size_t* got);

  /* Writes n bytes of the result at `offset`. Called in increasing order of
     offset; the bytes are valid only during the call. Null only with
     PT_CHECK_ONLY. */
  int (*write)(void* user, uint64_t offset, const void* bytes, size_t n);

  /* The result's final length, once every byte is written: a longer output
     is cut, a shorter one extended. Needed in place; may be null into a new
     output (which the writes make exactly that long, unless `zeros` is
     given) and with PT_CHECK_ONLY. */
  int (*set_length)(void* user, uint64_t length);

  /* Makes what was written durable; called once, at pt_finish, after
     set_length, and before each durable checkpoint (checkpoint_bytes,
     checkpoint_records). May be null. */
  int (*sync)(void* user);

  /* The result is final before `target_offset`, and every record that
     starts before patch byte `patch_offset` ends there or earlier. Called
     at least once per window's length of result and at the end, after the
     writes it speaks of. With durable checkpoints (pt_apply_options) only
     at their interval, each after a sync: keep patch_offset to resume
     from (resume_offset). May be null. */
  int (*checkpoint)(void* user, uint64_t patch_offset, uint64_t target_offset);

  /* Called once, when the patch's header has come, before any read or
     write: what the patch makes and, for a checked patch, which base it
     needs. Return nonzero to refuse the patch (pt_feed then returns
     PT_E_REFUSED). May be null. A base partly patched by an interrupted
     run is neither the patch's base nor its target (its CRC-32 matches
     neither): when resuming (resume_offset, or an apply known to be under
     way before its first checkpoint), check instead that the patch is the
     one the checkpoint was kept for, e.g. its target_crc kept with the
     offset; pt_finish then proves the whole result. */
  int (*identity)(void* user, const pt_patch_info* info);

  /* Added in 1.1.0: a struct_size that stops before it leaves it null. */

  /* Runs of zeros summed without reading (a sparse base's holes): the
     first run of the base's bytes at or after `offset` that read as zeros
     and that the caller knows of, *start where it begins (offset or later)
     and *count its length (0: none known); never past the base's end.
     Asked before each window of the base is read, which then stops where
     the run begins. The applier sums a run into the CRC-32 without calling
     read, and where no record falls in it calls no write either: the
     output must already read as zeros there. In place the base holds them;
     into a new output the caller's file must read as zeros wherever
     nothing was written (a new file does: a later write or set_length
     leaves a hole), so set_length is needed there too. Records that land
     in a run are written with the run's zeros around them, up to their
     window's end or, where the run goes on, the last record's end. A
     library that predates it ignores it and reads and writes those bytes
     as any others. May be null: every byte is read. A nonzero return stops
     the applier with PT_E_READ. */
  int (*zeros)(void* user, uint64_t offset, uint64_t* start, uint64_t* count);
} pt_target_ops;

#define PT_TARGET_OPS_INIT \
  { sizeof(pt_target_ops), NULL, NULL, NULL, NULL, NULL, NULL, NULL }

/* Flags of pt_apply_options. */
/* The output is the base: kept bytes stay where they are, only records are
   written. */
#define PT_IN_PLACE 1u
/* Everything is checked, and the CRC-32 computed, but nothing is written. */
#define PT_CHECK_ONLY 2u
/* No CRC-32 of the result. In place the base is then never read, and a base
   too short for the patch goes unnoticed. */
#define PT_NO_CRC 4u
/* A classic patch is refused (PT_E_NOT_CHECKED). */
#define PT_REQUIRE_CHECKED 8u

typedef struct pt_apply_options {
  size_t struct_size; /* sizeof(pt_apply_options) */
  unsigned flags;     /* PT_IN_PLACE | ... */

  /* Added later: a struct_size that stops before a field leaves it 0. */

  /* Durable checkpoints. When either is nonzero, the applier stops after
     the record that brings checkpoint_bytes of patch, or checkpoint_records
     records, since the last checkpoint, writes what it holds of the result,
     calls sync once and then checkpoint(patch_offset, target_offset): every
     record that ends at or before patch_offset is then durable, and so is
     the result before target_offset. No sync between checkpoints; these
     are the only checkpoints before the final one at pt_finish. With both
     0, checkpoints come at least once per window, without a sync. */
  uint64_t checkpoint_bytes;
  uint64_t checkpoint_records;

  /* Resume an interrupted apply: the patch_offset of a durable checkpoint
     (any patch offset will do; records are skipped up to the last record
     boundary at or before it). The whole patch is fed again from its first
     byte and every record checked again, but records that end at or before
     resume_offset are not written: they are already there. The result's
     CRC-32 still covers every byte (in place it is read back), so a
     checked patch still proves the whole target at pt_finish. In place
     only (a new output is written whole again). 0: from the start. */
  uint64_t resume_offset;
} pt_apply_options;

#define PT_APPLY_OPTIONS_INIT \
  { sizeof(pt_apply_options), 0, 0, 0, 0 }

/* Memory for an applier: the object and a window of the smallest size.
   More memory makes a larger window, and fewer callbacks: 64 KiB to 1 MiB
   suits files; pt_applier_size() suits a device. A window of 8 KiB or more
   is cut to whole 4 KiB blocks, so pt_applier_size() + 1 MiB gives one of
   1 MiB. */
PT_API size_t pt_applier_size(void);

/* Makes an applier in mem (mem_len bytes, at least pt_applier_size()).
   `ops` is copied; `user` is passed to every callback; `options` may be
   null (a new output, with the CRC-32). */
PT_API int pt_applier_init(void* mem, size_t mem_len, const pt_target_ops* ops,
                           void* user, const pt_apply_options* options,
                           pt_applier** out);

/* Takes the next n bytes of the patch. *consumed (may be null) is set to
   how many were taken: all n, unless an error stops the applier at the
   byte where it was found. Callbacks run inside this call; one that
   calls pt_feed or pt_finish on the same applier gets PT_E_STATE, and
   that refused call changes nothing: the applier goes on as before. */
PT_API int pt_feed(pt_applier* a, const void* bytes, size_t n,
                   size_t* consumed);

/* The patch has ended: checks that it ended where it may, completes the
   result up to the target length, sets its length and syncs it. *crc32
   (may be null) is the result's CRC-32 (0 with PT_NO_CRC). A checked
   patch's result must have its target CRC-32 (PT_E_TARGET_CRC).
   PT_E_STATE from inside one of the applier's callbacks, as pt_feed. */
PT_API int pt_finish(pt_applier* a, uint32_t* crc32);

/* How far it has come: patch bytes taken, result bytes final, and the
   target length (0 until the header has come). Any pointer may be null. */
PT_API int pt_progress(const pt_applier* a, uint64_t* patch_done,
                       uint64_t* target_done, uint64_t* target_length);

/* The patch's header, once it has come (PT_E_STATE before). */
PT_API int pt_applier_info(const pt_applier* a, pt_patch_info* info);

/* ---- Reading records --------------------------------------------------
 *
 * For callers that write records themselves (a flash driver): the records
 * of a patch held in memory, each checked as the applier checks it. A
 * checked patch's trailer is checked before PT_END; its records' data are
 * proved only then.
 */

typedef struct pt_records pt_records;

typedef struct pt_record {
  uint64_t offset;       /* in the target */
  size_t length;         /* 1 to 256 */
  const uint8_t* data;   /* valid until the next call */
  uint64_t patch_offset; /* where the record starts in the patch */
} pt_record;

PT_API size_t pt_records_size(void);

/* An iterator over the n bytes at `patch`, which must stay unchanged while
   it is used. Reads the header (PT_E_HEADER, PT_E_SIGNATURE, ...). */
PT_API int pt_records_init(void* mem, size_t mem_len, const void* patch,
                           size_t n, pt_records** out);

/* The next record: PT_OK with *record filled, PT_END after the last one,
   PT_MORE (pt_records_start) when the bytes given are walked, or the error
   where the patch goes wrong. */
PT_API int pt_records_next(pt_records* it, pt_record* record);

/* The patch's header; PT_E_STATE until it has come (pt_records_start). */
PT_API int pt_records_info(const pt_records* it, pt_patch_info* info);

/* An iterator over a patch that comes in pieces, for one that is not held
   in memory whole (a file read a buffer at a time, a stream): as
   pt_records_init, but without bytes. pt_records_next returns PT_MORE
   whenever every byte given so far is walked (at first, too); the header's
   faults (PT_E_HEADER, PT_E_SIGNATURE, ...) come from pt_records_next. */
PT_API int pt_records_start(void* mem, size_t mem_len, pt_records** out);

/* The patch's next n bytes, after PT_MORE; they must stay unchanged until
   pt_records_next returns PT_MORE again (a record's data may point into
   them). n = 0: the patch has ended, and pt_records_next then gives PT_END
   or where the patch goes wrong. PT_E_STATE while the bytes given before
   are not walked, after the end, or on an iterator of pt_records_init. */
PT_API int pt_records_give(pt_records* it, const void* bytes, size_t n);

/* Where the patch goes wrong, once pt_records_next has returned an error
   (added in 1.1.0): enough to name the fault as a reader of the patch
   would, and the record at fault as far as it came. */
typedef struct pt_fault {
  size_t struct_size;    /* set by the caller: sizeof(pt_fault) */
  int code;              /* what pt_records_next returned: PT_E_* */
  uint64_t patch_offset; /* the byte where it goes wrong: the record's
                            start for PT_E_RANGE and PT_E_ORDER, the
                            patch's end for PT_E_HEADER and PT_E_TRUNCATED */
  uint64_t record_index; /* the sound records before it */
  uint64_t record_start; /* where the record at fault begins (or, with no
                            record begun, patch_offset) */
  size_t fields_read;    /* of its 8 offset bytes and 1 length code: 0 to 9 */
  uint64_t offset;       /* as read, missing high-order bytes as 0xFF; in a
                            checked patch all ones is the trailer's mark */
  size_t length;         /* 1 to 256 once its length code came, else 0 */
  uint64_t covered_to;   /* where in the target the record before it ends */
  const uint8_t* data;   /* its data bytes that came, valid until the next
                            call on the iterator */
  size_t data_read;
} pt_fault;

#define PT_FAULT_INIT \
  { sizeof(pt_fault), 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0 }

/* The fault that pt_records_next returned, into *fault (whose struct_size
   the caller sets); PT_E_STATE while there is none. */
PT_API int pt_records_fault(const pt_records* it, pt_fault* fault);

/* ---- Records by erase block -------------------------------------------
 *
 * For flash, which erases whole blocks: the records of a patch in memory
 * (or given in pieces: pt_blocks_start, below), grouped by erase block.
 * pt_blocks_next gives each block that a record touches, in increasing order;
 * pt_blocks_apply lays that block's records (a record that crosses a block's
 * end is split between the two) over a buffer of block_size bytes that holds
 * the block's current contents. The driver then writes the buffer back whole
 * (docs/library.md: a sequence that survives a power cut with one scratch
 * block).
 *
 * The target's length: blocks are counted from offset 0 of the target;
 * only blocks that a record touches are given, so a block that the target
 * keeps from the base whole is never given. Bytes of a block that lie
 * beyond the target's length (pt_block.length < block_size) are left in
 * the buffer as they were; a target shorter than what the flash holds
 * leaves the blocks after it as they are, and erasing them, or keeping the
 * length elsewhere, is the driver's choice (pt_peek_header gives the
 * length). A target longer than the old contents needs no special case:
 * the old bytes of a block that lie past the old contents are whatever the
 * flash holds there, and the patch writes every target byte that the base
 * does not have.
 */

typedef struct pt_blocks pt_blocks;

typedef struct pt_block {
  uint64_t index;  /* the block's number: its offset / block_size */
  uint64_t offset; /* where the block starts in the target */
  size_t length;   /* its bytes before the target's end: block_size, or
                      fewer in the target's last block */
} pt_block;

PT_API size_t pt_blocks_size(void);

/* An iterator over the n bytes at `patch` (unchanged while it is used), by
   blocks of block_size bytes, a power of two (PT_E_ARGUMENT otherwise).
   Reads the header, as pt_records_init. */
PT_API int pt_blocks_init(void* mem, size_t mem_len, const void* patch,
                          size_t n, size_t block_size, pt_blocks** out);

/* The next block that a record touches: PT_OK with *block filled, PT_END
   after the last one, or the error where the patch goes wrong. Every
   record of the block, and the record after them, is checked (as
   pt_records_next checks it) before the block is given; with a checked
   patch, the trailer before the last block is given. */
PT_API int pt_blocks_next(pt_blocks* it, pt_block* block);

/* Lays the records of the block that pt_blocks_next gave last over
   block_buf (block_size bytes, the block's current contents): only the
   records' bytes are changed. May be called again, over another buffer;
   PT_E_STATE before the first block and after PT_END. */
PT_API int pt_blocks_apply(pt_blocks* it, uint8_t* block_buf);

/* Added in 1.1.0: a patch that comes in pieces (a stream, a staging area
   read a buffer at a time), as pt_records_start. Each block's records are
   laid, as they come, over a copy of the block kept in the iterator's
   memory; no more than that block and one record are held. */

/* Memory for pt_blocks_start: pt_blocks_size() and room for one block and
   a bit per byte of it. 0 when block_size is not a power of two. */
PT_API size_t pt_blocks_start_size(size_t block_size);

/* An iterator by blocks of block_size bytes over a patch given in pieces
   (pt_blocks_give), in at least pt_blocks_start_size(block_size) bytes.
   pt_blocks_next returns PT_MORE whenever every byte given so far is
   walked (at first, too); the header's faults come from pt_blocks_next.
   The blocks, their order and the verdict are those of pt_blocks_init's
   iterator over the whole patch, however it is cut; pt_blocks_apply lays
   the block given last, until the next call of pt_blocks_next. */
PT_API int pt_blocks_start(void* mem, size_t mem_len, size_t block_size,
                           pt_blocks** out);

/* The patch's next n bytes, after PT_MORE; they must stay unchanged until
   pt_blocks_next returns PT_MORE again. n = 0: the patch has ended.
   PT_E_STATE while the bytes given before are not walked, after the end,
   or on an iterator of pt_blocks_init. */
PT_API int pt_blocks_give(pt_blocks* it, const void* bytes, size_t n);

/* The patch's header (pt_peek_header's fields), either form of iterator;
   PT_E_STATE until it has come (pt_blocks_start). */
PT_API int pt_blocks_info(const pt_blocks* it, pt_patch_info* info);

/* ---- Making -----------------------------------------------------------
 *
 * The maker compares the target with the base, fed side by side in pieces
 * of any size, and emits the patch through a write callback, front to
 * back: the same bytes as the patchmake program.
 */

typedef struct pt_maker pt_maker;

/* Flags of pt_make_options. */
/* A checked patch; the identity fields below are needed. */
#define PT_MAKE_CHECKED 1u
/* No CRC-32 of the target (pt_make_finish gives 0), for a caller that has
   no use for it; not with PT_MAKE_CHECKED (PT_E_ARGUMENT). */
#define PT_MAKE_NO_CRC 4u

typedef struct pt_make_options {
  size_t struct_size;     /* sizeof(pt_make_options) */
  unsigned flags;         /* PT_MAKE_CHECKED, PT_MAKE_NO_CRC */
  uint64_t target_length; /* the bytes of target that will be fed */
  /* A checked patch only: the whole base's length and CRC-32, and the
     target's CRC-32 (checked against the target fed: PT_E_INPUT_CRC). */
  uint64_t base_length;
  uint32_t base_crc;
  uint32_t target_crc;
} pt_make_options;

#define PT_MAKE_OPTIONS_INIT \
  { sizeof(pt_make_options), 0, 0, 0, 0, 0 }

/* Receives the patch's next n bytes. */
typedef int (*pt_write_fn)(void* user, const void* bytes, size_t n);

/* Memory for a maker: two blocks of 64 KiB and a little more. */
PT_API size_t pt_maker_size(void);

/* Makes a maker; the header is written at the first pt_make_feed or at
   pt_make_finish. Without PT_MAKE_CHECKED, a target_length of 2^63 or
   more is PT_E_ARGUMENT: a classic header cannot say it. */
PT_API int pt_maker_init(void* mem, size_t mem_len,
                         const pt_make_options* options, pt_write_fn write,
                         void* user, pt_maker** out);

/* The next n bytes of the target, and the base's bytes at the same
   offsets: base_n of them (base_n <= n). base_n < n says that the base
   ends there; every later call then passes base_n = 0. */
PT_API int pt_make_feed(pt_maker* m, const void* target, size_t n,
                        const void* base, size_t base_n);

/* The next n bytes of the target are zeros, and so are the base's at the
   same offsets (holes in both files, say): the same patch as pt_make_feed
   with n zeros on each side, without the bytes, and whole blocks of 64 KiB
   among them passed over without a comparison. PT_E_INPUT_LENGTH once the
   base has ended, as pt_make_feed with base bytes would give. */
PT_API int pt_make_zeros(pt_maker* m, uint64_t n);

/* After the last byte of the target: the last records and, for a checked
   patch, the trailer. *target_crc (may be null) is the CRC-32 of the
   target fed. */
PT_API int pt_make_finish(pt_maker* m, uint32_t* target_crc);

/* ---- Files (added in 1.1.0) ------------------------------------------ */

/* The exception to the rules at the top: pt_apply_file and pt_make_file
 * open, read and write files by name, allocate (their working memory of a
 * few MiB at their start, before any file is opened, and pt_apply_file the
 * whole patch when it is at most 64 MiB, kept for both of its passes) and
 * free all of it before they return. They are for programs on an operating
 * system (POSIX, or Windows through the static library), not for devices.
 * They print nothing: what the patchapply and patchmake programs would say
 * comes as whole lines through `message`. Each call has its own memory and
 * files, and the last system error is kept per thread, so calls on
 * different threads may run at once, each on files of its own; a file call
 * made from inside another's message or progress callback returns
 * PT_E_STATE at once and touches nothing. A name "-" is the process's
 * standard input (base, target) or output (patch), as for the programs. */

/* Which operand a pt_file_result is about. */
typedef enum pt_file_role {
  PT_FILE_NONE = 0,
  PT_FILE_BASE = 1,
  PT_FILE_PATCH = 2,
  PT_FILE_OUTPUT = 3,
  PT_FILE_JOURNAL = 4,
  PT_FILE_TARGET = 5 /* pt_make_file's */
} pt_file_role;

/* pt_file_options.flags */
#define PT_FILE_CHECK_ONLY 1u /* a dry run: nothing is opened for writing */
#define PT_FILE_EXPECT_CRC 2u /* the result must have expected_crc */
#define PT_FILE_RESUME                            \
  4u /* a checked patch applied to a base that is \
        neither its base nor its target (one      \
        partly patched by an interrupted run) */
/* pt_file_options.flags for pt_make_file */
#define PT_FILE_CHECKED 8u /* write a checked patch */
#define PT_FILE_FORCE                                    \
  16u /* replace a file under the patch's name even when \
         it is not a patch (else PT_E_UNSUITABLE: the    \
         operands in the wrong order would destroy it);  \
         pt_apply_file: patch in place a base that is    \
         mounted, attached to a loop device or otherwise \
         in use (else PT_E_UNSUITABLE) */
#define PT_FILE_NO_CRC                                 \
  32u /* the target's CRC-32 is not worked out (it is, \
         whatever this says, for a checked patch) */

typedef struct pt_file_options {
  size_t struct_size; /* sizeof(pt_file_options) */
  unsigned flags;     /* PT_FILE_* above */
  uint32_t expected_crc;
  /* In place only: the run's last checkpoint is kept in this file, and a
     run that finds it goes on from there once the base is found to be the
     file it was kept for, holding the records before the checkpoint;
     NULL: no journal. With an output, PT_FILE_CHECK_ONLY, "" or "-":
     PT_E_ARGUMENT. */
  const char* journal;
  /* Both optional, called on the caller's thread during the call. */
  void* user;
  /* One line for people, without a line feed: a failure (the last
     message before the call fails), or a fact (the base already is the
     target; a run resumed from its journal; pt_make_file: "warning: TARGET
     ... is older than BASE ...", the operands perhaps swapped). `text`
     lasts for the call. */
  void (*message)(void* user, const char* text);
  /* How much of the run is done, 0 to 100, rising; called often (at each
     window of the base, each 64 KiB block of the target), so the caller
     paces what it shows. */
  void (*progress)(void* user, unsigned percent);
} pt_file_options;

#define PT_FILE_OPTIONS_INIT \
  { sizeof(pt_file_options), 0, 0, NULL, NULL, NULL, NULL }

/* pt_file_result.facts */
#define PT_FILE_RESULT_CRC                       \
  1u /* crc is the result's CRC-32: a result was \
        written (or, PT_FILE_CHECK_ONLY, worked  \
        out); not for a patch without records.   \
        pt_make_file: the target's CRC-32 */
#define PT_FILE_ALREADY_TARGET                  \
  2u /* the base already is the checked patch's \
        target (in place: nothing was written) */
#define PT_FILE_PARTLY_PATCHED             \
  4u /* failed in place after the base had \
        changed: applying again completes it */

typedef struct pt_file_result {
  size_t struct_size; /* set by the caller: sizeof(pt_file_result) */
  unsigned facts;     /* PT_FILE_* above */
  uint32_t crc;
  /* After a failure: the file it is about (PT_FILE_NONE when none is), its
     name as passed in (or NULL), and the system's error number (errno;
     GetLastError() on Windows), 0 when the system did not fail. */
  pt_file_role file;
  const char* name;
  int system_error;
} pt_file_result;

#define PT_FILE_RESULT_INIT \
  { sizeof(pt_file_result), 0, 0, PT_FILE_NONE, NULL, 0 }

/* Turns the file `base` into the target that the patch file `patch`
 * describes: in place when `output` is NULL, else into a new file `output`
 * (base stays as it is). The whole patch and the base's length are checked
 * before anything is opened for writing; a new output appears under its
 * name only when complete (written under a temporary name in its folder,
 * flushed, renamed), and on a failure none is left. In place a checked
 * patch's base is identified first, a reservation of the target's length
 * comes before the first write, and the base is flushed before the call
 * returns. `options` may be NULL (defaults); `result` may not. PT_OK, or a
 * failure: one of PT_E_SYSTEM and the codes above it, PT_E_MEMORY, or a
 * patch's own code (PT_E_HEADER, ..., PT_E_TARGET_CRC). */
PT_API int pt_apply_file(const char* base, const char* patch,
                         const char* output, const pt_file_options* options,
                         pt_file_result* result);

/* Compares the file `target` with the file `base` and writes the patch file
 * `patch` that turns the base into the target, byte for byte the patch that
 * the patchmake program writes (PT_FILE_CHECKED: a checked patch). Only
 * struct_size, flags, user, message and progress of `options` are read.
 * The patch appears under its name only when complete (a temporary name in
 * its folder, flushed, renamed); on a failure none is left. A patch name
 * that is a pipe, or "-", is written front to back, and a failure there
 * ends the stream where no patch ends, so that no reader takes what came
 * through for a whole patch. A target that is a pipe ("-" included) is read
 * once into an unnamed temporary file. An input that changes while it is
 * read fails the call (PT_E_CHANGED). PT_OK, or a failure: one of
 * PT_E_SYSTEM and the codes above it, or PT_E_MEMORY. Added in 1.1.0. */
PT_API int pt_make_file(const char* target, const char* base, const char* patch,
                        const pt_file_options* options, pt_file_result* result);

/* ---- Files, for the programs that own them (added in 1.1.0) ---------- */

/* What the patchapply and patchmake programs hand to the same calls beyond
 * pt_file_options, for their own needs: the name in their temporary files'
 * names, what their interrupt handler must undo, how they say "out of
 * memory" without asking for memory, and what their --json reports. Any
 * caller may use it; pt_apply_file and pt_make_file are these calls with
 * every hook left out. */

/* pt_file_facts.known: which groups are filled */
#define PT_FILE_FACTS_CHECKED 1u /* the patch is (or is made) a checked one */
#define PT_FILE_FACTS_PATCH                                             \
  2u /* patch_length, target_length, records, bytes_replaced: applying, \
        once the patch was checked; making, once it is made */
#define PT_FILE_FACTS_BASE 4u     /* base_length, once measured */
#define PT_FILE_FACTS_BASE_CRC 8u /* base_crc, where a checked patch has it */

/* What a run found out about its files, filled once it returns, success or
   not, with what it knew by then. Making: target_length once the target
   was measured. */
typedef struct pt_file_facts {
  size_t struct_size; /* set by the caller: sizeof(pt_file_facts) */
  unsigned known;     /* PT_FILE_FACTS_* above */
  uint32_t base_crc;
  uint64_t patch_length;
  uint64_t target_length;
  uint64_t records;
  uint64_t bytes_replaced; /* the target bytes that the records carry */
  uint64_t base_length;
} pt_file_facts;

#define PT_FILE_FACTS_INIT \
  { sizeof(pt_file_facts), 0, 0, 0, 0, 0, 0, 0 }

/* How long a patch pt_apply_file keeps in memory, read once for both of
   its passes; a longer one is read from the file twice. */
#define PT_FILE_KEPT_PATCH_LIMIT (64u << 20)

/* pt_file_hooks.flags */
#define PT_FILE_HOOK_CRC_LINE                               \
  1u /* pt_make_file: the caller prints the target's CRC-32 \
        on standard output (on standard error when the      \
        patch is "-"), so a patch that is that stream is    \
        refused (PT_E_UNSUITABLE) */
#define PT_FILE_HOOK_KEPT_LIMIT                              \
  2u /* pt_apply_file: a patch is kept in memory for both of \
        its passes only up to kept_patch_limit bytes (0:     \
        never), not PT_FILE_KEPT_PATCH_LIMIT */
#define PT_FILE_HOOK_NO_HOLE_REPORTS                      \
  4u /* the file system's reports of holes are not asked: \
        every byte of a file is read */

typedef struct pt_file_hooks {
  size_t struct_size; /* sizeof(pt_file_hooks) */
  /* Starts temporary files' names (".NAME-XXXXXX.tmp") and the line an
     interrupt leaves; NULL: "patchtools". */
  const char* program;
  /* What an interrupt must undo, told as the run goes to a program that
     handles its own signals, all three or none (NULL). Each call replaces
     what the same one told before; what it passes stays valid until it is
     cleared. Called on the caller's thread, and may be read by a signal
     handler at any moment. The handles are those of the library's platform
     layer (file descriptors plus one on POSIX, Windows' own handles).
     note_removal: the file `name` (NULL: none) in the folder `folder`,
     open through `handle`, is to be removed, while the name still stands
     for it. note_message: the whole line to write on standard error (NULL:
     none). note_stream_end: `count` bytes to write to `stream` (a patch
     going down a pipe; NULL: none) after the message, so that a reader
     takes it for no whole patch. */
  void (*note_removal)(void* folder, const char* name, void* handle);
  void (*note_message)(const char* line);
  void (*note_stream_end)(void* stream, const void* bytes, uint32_t count);
  /* Called instead of `message` where a run's message would be "out of
     memory" alone, with the options' `user`; NULL: `message` says it. */
  void (*out_of_memory)(void* user);
  unsigned flags; /* PT_FILE_HOOK_* above */
  uint32_t kept_patch_limit;
  /* Filled as the call returns, when not NULL. */
  pt_file_facts* facts;
} pt_file_hooks;

#define PT_FILE_HOOKS_INIT \
  { sizeof(pt_file_hooks), NULL, NULL, NULL, NULL, NULL, 0, 0, NULL }

/* pt_apply_file and pt_make_file with `hooks` (NULL: none, as they are).
   A hooks struct whose struct_size is too small: PT_E_STRUCT. */
PT_API int pt_apply_file_hooked(const char* base, const char* patch,
                                const char* output,
                                const pt_file_options* options,
                                const pt_file_hooks* hooks,
                                pt_file_result* result);
PT_API int pt_make_file_hooked(const char* target, const char* base,
                               const char* patch,
                               const pt_file_options* options,
                               const pt_file_hooks* hooks,
                               pt_file_result* result);

#ifdef __cplusplus
}
#endif

#endif /* PATCHTOOLS_H */
