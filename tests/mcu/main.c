/* The device applier on a Cortex-M3 under qemu: a checked patch made here,
   fed in small pieces onto a "flash" in RAM, cut by a power failure at
   many writes (the write in progress torn) and resumed from the last
   checkpoint; the result's CRC-32 must be the patch's target CRC-32. */
#include <stdint.h>

#include "pt_device.h"

void pt_mcu_puts(const char* s);

#define LENGTH 6000
static uint8_t base[LENGTH], target[LENGTH], flash[LENGTH];
static uint8_t patch[16384];
static uint32_t patch_length;

static uint32_t seed = 12345;
static uint32_t Random(void) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 16;
}

static void Put(uint32_t value, int size) {
  for (int i = 0; i < size; ++i) patch[patch_length++] = (uint8_t)(value >> (8 * i));
}

static void Copy(uint8_t* to, const uint8_t* from, uint32_t n) {
  while (n--) *to++ = *from++;
}

/* A checked patch from base to target: each run of differing bytes a
   record, cut at 256. */
static void MakePatch(void) {
  Put(0x0D435450u, 4);
  Put(0x8F0A1A0Au, 4);
  Put(1, 2), Put(0, 2);
  Put(ptd_crc32(0, base, LENGTH), 4);
  Put(LENGTH, 4), Put(0, 4);
  Put(LENGTH, 4), Put(0, 4);
  Put(ptd_crc32(0, target, LENGTH), 4);
  Put(ptd_crc32(0, patch, 36), 4);
  const uint32_t classic = patch_length;
  Put(LENGTH, 4), Put(0, 4);
  for (uint32_t p = 0; p < LENGTH;) {
    if (base[p] == target[p]) {
      ++p;
      continue;
    }
    uint32_t n = 0;
    while (p + n < LENGTH && n < 256 && base[p + n] != target[p + n]) ++n;
    Put(p, 4), Put(0, 4);
    Put(n & 0xFF, 1);
    Copy(patch + patch_length, target + p, n);
    patch_length += n;
    p += n;
  }
  const uint32_t classic_length = patch_length - classic;
  const uint32_t trailer = patch_length;
  Put(0xFFFFFFFFu, 4), Put(0xFFFFFFFFu, 4);
  Put(classic_length, 4), Put(0, 4);
  Put(ptd_crc32(0, patch + classic, classic_length), 4);
  Put(ptd_crc32(0, patch + trailer, 20), 4);
}

/* The flash driver: every write lands, but power fails during write number
   `cut`, of which only a part lands. */
struct device {
  long writes, cut;
  uint32_t kept; /* the last checkpoint, as the device keeps it */
  int resuming;  /* its record says an apply is under way */
};

/* The patch's target CRC-32, kept with the checkpoint. */
static uint32_t kept_target_crc;

static int Write(void* user, uint32_t offset, const uint8_t* bytes,
                 uint32_t n) {
  struct device* d = user;
  if (d->writes++ == d->cut) {
    Copy(flash + offset, bytes, n / 2);
    return -1;
  }
  Copy(flash + offset, bytes, n);
  return 0;
}

static int Checkpoint(void* user, uint32_t patch_offset) {
  ((struct device*)user)->kept = patch_offset;
  return 0;
}

/* The resume rule: a fresh apply needs the patch's base; a resumed one
   finds the base partly patched (neither base nor target, even with no
   checkpoint kept yet), and needs the patch it began with. */
static int Identity(void* user, const ptd_applier* a) {
  const struct device* d = user;
  if (!a->checked || a->target_length != LENGTH) return 1;
  if (d->resuming) return a->target_crc != kept_target_crc;
  if (a->base_length != LENGTH || a->base_crc != ptd_crc32(0, flash, LENGTH)) {
    return 1;
  }
  kept_target_crc = a->target_crc;
  return 0;
}

static const ptd_ops ops = {Write, 0, Checkpoint, Identity};

/* Feeds the patch in pieces of 1 to 16 bytes. */
static int Run(struct device* d, uint32_t resume) {
  ptd_applier a;
  ptd_init(&a, &ops, d, 3, resume);
  seed = 777; /* the same pieces every run */
  for (uint32_t at = 0; at < patch_length;) {
    uint32_t n = 1 + Random() % 16;
    if (n > patch_length - at) n = patch_length - at;
    const int status = ptd_feed(&a, patch + at, n);
    if (status) return status;
    at += n;
  }
  const int status = ptd_finish(&a);
  if (status) return status;
  return ptd_crc32(0, flash, LENGTH) == a.target_crc ? 0 : 1;
}

static int Equal(const uint8_t* x, const uint8_t* y, uint32_t n) {
  while (n--) {
    if (*x++ != *y++) return 0;
  }
  return 1;
}

int main(void) {
  for (uint32_t i = 0; i < LENGTH; ++i) base[i] = target[i] = (uint8_t)Random();
  for (int i = 0; i < 20; ++i) {
    const uint32_t at = Random() % (LENGTH - 300);
    const uint32_t n = 1 + Random() % 300;
    for (uint32_t j = 0; j < n; ++j) target[at + j] ^= 0xA5;
  }
  MakePatch();

  /* Straight through, then cut at every write and resumed. */
  struct device whole = {0, -1, 0, 0};
  Copy(flash, base, LENGTH);
  if (Run(&whole, 0) != 0 || !Equal(flash, target, LENGTH)) {
    pt_mcu_puts("FAIL: apply\n");
    return 1;
  }
  for (long cut = 0; cut < whole.writes; ++cut) {
    struct device d = {0, cut, 0, 0};
    Copy(flash, base, LENGTH);
    if (Run(&d, 0) != PTD_E_WRITE) {
      pt_mcu_puts("FAIL: the cut was not seen\n");
      return 1;
    }
    struct device again = {0, -1, 0, 1};
    if (Run(&again, d.kept) != 0 || !Equal(flash, target, LENGTH)) {
      pt_mcu_puts("FAIL: resumed apply\n");
      return 1;
    }
  }

  /* A wrong base is refused before the first write; so is a resume with
     another patch than the one it began with. */
  struct device wrong = {0, -1, 0, 0};
  Copy(flash, base, LENGTH);
  flash[LENGTH / 2] ^= 1;
  if (Run(&wrong, 0) != PTD_E_REFUSED || wrong.writes != 0) {
    pt_mcu_puts("FAIL: wrong base\n");
    return 1;
  }
  struct device other = {0, -1, 0, 1};
  kept_target_crc ^= 1;
  if (Run(&other, 0) != PTD_E_REFUSED || other.writes != 0) {
    pt_mcu_puts("FAIL: resume with another patch\n");
    return 1;
  }
  kept_target_crc ^= 1;

  /* A damaged trailer is refused. */
  patch[patch_length - 5] ^= 1;
  struct device damaged = {0, -1, 0, 0};
  Copy(flash, base, LENGTH);
  if (Run(&damaged, 0) != PTD_E_TRAILER) {
    pt_mcu_puts("FAIL: damaged trailer\n");
    return 1;
  }
  pt_mcu_puts(sizeof(ptd_applier) <= 128 ? "ok: state fits in 128 bytes\n"
                                         : "FAIL: state over 128 bytes\n");
  return sizeof(ptd_applier) <= 128 ? 0 : 1;
}
