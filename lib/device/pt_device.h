/*
 * pt_device.h: the smallest in-place applier, for microcontrollers.
 *
 * C99, no C library beyond <stdint.h>/<stddef.h>, no heap: the state is one
 * struct the caller owns (under 128 bytes on a 32-bit CPU) and the patch's
 * bytes go straight from the caller's buffer to the write callback, so no
 * window is needed. Every record is checked (in order, inside the target)
 * before a byte of it is written; a checked patch's header and trailer are
 * checked too. A checked patch's target CRC-32 is then in target_crc: the
 * caller compares it with its flash's after ptd_finish (ptd_crc32).
 *
 * A checked patch's identity (the base's length and CRC-32, the target's)
 * goes to the identity callback once its header has come, before any
 * write, so that a wrong base is refused with nothing written.
 *
 * Power cuts: every `checkpoint_records` records the core calls sync, then
 * checkpoint(patch_offset); every record that ends at or before that patch
 * offset is durable. After a cut, start again with the kept offset as
 * `resume` and feed the whole patch from its first byte: records up to it
 * are checked but not written. The base is then partly patched, neither
 * the patch's base nor its target: on resume the identity callback checks
 * that the patch is the one the checkpoint was kept for (its target CRC-32
 * kept with the offset), not the base's CRC-32.
 *
 * Built from this file and pt_device.c alone: copy both into the
 * firmware's tree, side by side.
 */
#ifndef PT_DEVICE_H
#define PT_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ptd_applier;

typedef struct ptd_ops {
  /* n bytes of the result at offset; n is at most the piece fed. */
  int (*write)(void* user, uint32_t offset, const uint8_t* bytes, uint32_t n);
  /* Makes every write so far durable. May be null. */
  int (*sync)(void* user);
  /* Every record ending at or before patch_offset is durable. May be
     null. */
  int (*checkpoint)(void* user, uint32_t patch_offset);
  /* Once, when the header has come, before any write: a's target_length,
     and for a checked patch (a->checked) base_length, base_crc and
     target_crc. Nonzero refuses the patch (PTD_E_REFUSED). May be null. */
  int (*identity)(void* user, const struct ptd_applier* a);
} ptd_ops;

typedef struct ptd_applier {
  const ptd_ops* ops;
  void* user;
  uint32_t resume;   /* records ending at or before: not written */
  uint32_t position; /* patch bytes taken */
  uint32_t target_length;
  uint32_t covered_to;     /* end of the record before */
  uint32_t offset;         /* of the record being read */
  uint32_t classic_length; /* checked patches: bytes of the classic part */
  uint32_t classic_crc;    /* and their CRC-32, running */
  uint32_t target_crc;     /* checked patches: the result's CRC-32 */
  uint32_t base_length;    /* checked patches: the base's length */
  uint32_t base_crc;       /* and its CRC-32 */
  uint16_t left;           /* data bytes of the record still to come */
  uint16_t every;          /* checkpoint every so many records; 0: none */
  uint16_t since;          /* records since the last checkpoint */
  uint8_t phase;
  uint8_t fill; /* bytes of field collected */
  uint8_t checked;
  int8_t failure;
  uint8_t field[40]; /* a header, an offset or a trailer */
} ptd_applier;

/* Status codes: the library's PT_E_* values. */
#define PTD_OK 0
#define PTD_E_HEADER (-10)
#define PTD_E_TRUNCATED (-11)
#define PTD_E_ORDER (-12)
#define PTD_E_RANGE (-13)
#define PTD_E_SIGNATURE (-14)
#define PTD_E_ENVELOPE (-15)
#define PTD_E_UNSUPPORTED (-16)
#define PTD_E_TRAILER (-17)
#define PTD_E_TRAILING (-18)
#define PTD_E_REFUSED (-32)
#define PTD_E_WRITE (-41)
#define PTD_E_SYNC (-43)
#define PTD_E_CHECKPOINT (-44)

/* checkpoint_records 0: no checkpoints. resume 0: from the start. Targets
   and bases up to 4 GiB (PTD_E_RANGE beyond). */
void ptd_init(ptd_applier* a, const ptd_ops* ops, void* user,
              uint16_t checkpoint_records, uint32_t resume);
int ptd_feed(ptd_applier* a, const uint8_t* bytes, uint32_t n);
/* The patch ended: 0 when it may end here (then synced and checkpointed). */
int ptd_finish(ptd_applier* a);

/* zlib's CRC-32; built table-less with PTD_CRC_BITWISE. Built with
   PTD_CLASSIC_ONLY, the core takes only classic patches (a checked one:
   PTD_E_UNSUPPORTED) and has no CRC-32 code at all. */
uint32_t ptd_crc32(uint32_t crc, const uint8_t* bytes, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* PT_DEVICE_H */
