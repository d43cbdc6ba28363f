/* A firmware's use of the device applier, built beside its two files as a
   firmware's tree holds them: a classic patch applied onto a "flash" in
   RAM, with every callback set. */
#include "pt_device.h"

static uint8_t flash[16] = "old contents....";
static int identified;

static int Write(void* user, uint32_t offset, const uint8_t* bytes,
                 uint32_t n) {
  (void)user;
  if (!identified || offset + n > sizeof flash) return 1;
  while (n--) flash[offset++] = *bytes++;
  return 0;
}

static int Sync(void* user) { return user != 0; }

static int Checkpoint(void* user, uint32_t patch_offset) {
  (void)user;
  return patch_offset == 0;
}

static int Identity(void* user, const ptd_applier* a) {
  (void)user;
  identified = 1;
  return a->checked || a->target_length != sizeof flash;
}

static const ptd_ops ops = {Write, Sync, Checkpoint, Identity};

/* Target length 16, then "new" at offset 0. */
static const uint8_t patch[] = {16, 0, 0, 0, 0, 0, 0, 0,   0,   0,
                                0,  0, 0, 0, 0, 0, 3, 'n', 'e', 'w'};

int main(void) {
  static ptd_applier a;
  ptd_init(&a, &ops, 0, 1, 0);
  if (ptd_feed(&a, patch, sizeof patch) || ptd_finish(&a)) return 1;
  const char* expected = "new contents....";
  for (uint32_t i = 0; i < sizeof flash; ++i) {
    if (flash[i] != (uint8_t)expected[i]) return 1;
  }
  return 0;
}
