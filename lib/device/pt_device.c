/* The device applier: a byte-at-a-time walk of the patch (either form)
   that writes each record's data as it passes. */
/* Beside this file, wherever the two are copied: no include path needed. */
#include "pt_device.h"

enum {
  kFirst,    /* 8 bytes: a classic header or the signature */
  kEnvelope, /* the rest of a checked header: 40 bytes in all */
  kClassic,  /* the classic header inside a checked patch */
  kOffset,
  kLength,
  kData,
  kTrailer, /* after the end mark: 16 bytes */
  kDone
};

static const uint8_t kSignature[8] = {0x50, 0x54, 0x43, 0x0D,
                                      0x0A, 0x1A, 0x0A, 0x8F};

#if defined(PTD_CLASSIC_ONLY)
/* Classic patches carry no CRC-32: the caller brings its own. */
#elif defined(PTD_CRC_BITWISE)
uint32_t ptd_crc32(uint32_t crc, const uint8_t* p, uint32_t n) {
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
  }
  return ~crc;
}
#else
/* Four bits at a time: 64 bytes of table. */
static const uint32_t kNibble[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4,
    0x4DB26158, 0x5005713C, 0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
    0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};
uint32_t ptd_crc32(uint32_t crc, const uint8_t* p, uint32_t n) {
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    crc = (crc >> 4) ^ kNibble[crc & 15];
    crc = (crc >> 4) ^ kNibble[crc & 15];
  }
  return ~crc;
}
#endif

static uint32_t Load32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}

static int Fail(ptd_applier* a, int status) {
  if (a->failure == 0) a->failure = (int8_t)status;
  return a->failure;
}

static void Sum(ptd_applier* a, const uint8_t* p, uint32_t n) {
#ifdef PTD_CLASSIC_ONLY
  (void)a, (void)p, (void)n;
  return;
#endif
  if (!a->checked) return;
  a->classic_crc = ptd_crc32(a->classic_crc, p, n);
  a->classic_length += n;
}

void ptd_init(ptd_applier* a, const ptd_ops* ops, void* user,
              uint16_t checkpoint_records, uint32_t resume) {
  uint8_t* p = (uint8_t*)a;
  for (uint32_t i = 0; i < sizeof *a; ++i) p[i] = 0;
  a->ops = ops;
  a->user = user;
  a->every = checkpoint_records;
  a->resume = resume;
}

/* A record is whole: count it, and checkpoint when due. */
static int RecordDone(ptd_applier* a) {
  a->phase = kOffset;
  if (a->every == 0 || a->position <= a->resume || ++a->since < a->every) {
    return 0;
  }
  a->since = 0;
  if (a->ops->sync && a->ops->sync(a->user)) return Fail(a, PTD_E_SYNC);
  if (a->ops->checkpoint && a->ops->checkpoint(a->user, a->position)) {
    return Fail(a, PTD_E_CHECKPOINT);
  }
  return 0;
}

/* A field of `size` bytes is complete in a->field. */
static int TakeField(ptd_applier* a) {
  const uint8_t* f = a->field;
  switch (a->phase) {
    case kFirst: {
      uint32_t i = 0;
      while (i < 8 && f[i] == kSignature[i]) ++i;
      if (i == 8) {
#ifdef PTD_CLASSIC_ONLY
        return Fail(a, PTD_E_UNSUPPORTED);
#endif
        a->checked = 1;
        a->phase = kEnvelope;
        return 0;
      }
      if (f[7] & 0x80) return Fail(a, PTD_E_SIGNATURE);
      if (f[0] == 0x50 && f[1] == 0x54 && f[2] == 0x43 && (f[6] | f[7])) {
        return Fail(a, PTD_E_SIGNATURE);
      }
      if (Load32(f + 4)) return Fail(a, PTD_E_RANGE); /* beyond 4 GiB */
      a->target_length = Load32(f);
      goto header;
    }
#ifndef PTD_CLASSIC_ONLY
    case kEnvelope:
      if (Load32(f + 36) != ptd_crc32(0, f, 36)) {
        return Fail(a, PTD_E_ENVELOPE);
      }
      if (Load32(f + 8) != 1) return Fail(a, PTD_E_UNSUPPORTED);
      if (Load32(f + 20) | Load32(f + 28)) return Fail(a, PTD_E_RANGE);
      a->base_crc = Load32(f + 12);
      a->base_length = Load32(f + 16);
      a->target_length = Load32(f + 24);
      a->target_crc = Load32(f + 32);
      a->phase = kClassic;
      return 0;
    case kClassic:
      if (Load32(f) != a->target_length || Load32(f + 4)) {
        return Fail(a, PTD_E_ENVELOPE);
      }
      Sum(a, f, 8);
      goto header;
#endif
    case kOffset: {
      const uint32_t high = Load32(f + 4);
      a->offset = Load32(f);
      if (high == 0xFFFFFFFFu && a->offset == 0xFFFFFFFFu && a->checked) {
        a->phase = kTrailer;
        return 0;
      }
      if (high || a->offset > a->target_length) return Fail(a, PTD_E_RANGE);
      if (a->offset < a->covered_to) return Fail(a, PTD_E_ORDER);
      Sum(a, f, 8);
      a->phase = kLength;
      return 0;
    }
#ifdef PTD_CLASSIC_ONLY
    default:
      return 0; /* no other field without checked patches */
#else
    default: /* kTrailer: classic_length:u64 classic_crc trailer_crc */
      if (Load32(f + 4) || Load32(f) != a->classic_length ||
          Load32(f + 8) != a->classic_crc) {
        return Fail(a, PTD_E_TRAILER);
      }
      {
        /* The trailer's own CRC covers the end mark before it. */
        static const uint8_t kMark[8] = {0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF};
        if (Load32(f + 12) != ptd_crc32(ptd_crc32(0, kMark, 8), f, 12)) {
          return Fail(a, PTD_E_TRAILER);
        }
      }
      a->phase = kDone;
      return 0;
#endif
  }
header: /* the records follow, once the caller agrees */
  a->phase = kOffset;
  if (a->ops->identity && a->ops->identity(a->user, a)) {
    return Fail(a, PTD_E_REFUSED);
  }
  return 0;
}

static uint32_t FieldSize(uint8_t phase) {
  switch (phase) {
    case kEnvelope:
      return 40;
    case kTrailer:
      return 16;
    default:
      return 8;
  }
}

int ptd_feed(ptd_applier* a, const uint8_t* p, uint32_t n) {
  if (a->failure) return a->failure;
  while (n) {
    if (a->phase == kDone) return Fail(a, PTD_E_TRAILING);
    if (a->phase == kLength) {
      const uint32_t length = *p ? *p : 256;
      if (length > a->target_length - a->offset) return Fail(a, PTD_E_RANGE);
      Sum(a, p, 1);
      ++p, --n, ++a->position;
      a->left = (uint16_t)length;
      a->covered_to = a->offset + length;
      a->phase = kData;
      continue;
    }
    if (a->phase == kData) {
      uint32_t take = a->left < n ? a->left : n;
      /* The record ends at position + left: written unless a resumed
         apply finds it in place. */
      if (a->position + a->left > a->resume &&
          a->ops->write(a->user, a->covered_to - a->left, p, take)) {
        return Fail(a, PTD_E_WRITE);
      }
      Sum(a, p, take);
      p += take, n -= take, a->position += take;
      a->left = (uint16_t)(a->left - take);
      if (a->left == 0 && RecordDone(a)) return a->failure;
      continue;
    }
    /* A fixed-size field; the signature is the checked header's start. */
    a->field[a->fill++] = *p++;
    --n, ++a->position;
    if (a->fill < FieldSize(a->phase)) continue;
    a->fill = a->phase == kFirst ? 8 : 0;
    if (TakeField(a)) return a->failure;
    if (a->phase != kEnvelope) a->fill = 0;
  }
  return 0;
}

int ptd_finish(ptd_applier* a) {
  if (a->failure) return a->failure;
  if (a->phase < kOffset) return Fail(a, PTD_E_HEADER);
  if (a->phase != (a->checked ? kDone : kOffset) || a->fill) {
    return Fail(a, PTD_E_TRUNCATED);
  }
  if (a->ops->sync && a->ops->sync(a->user)) return Fail(a, PTD_E_SYNC);
  if (a->ops->checkpoint && a->ops->checkpoint(a->user, a->position)) {
    return Fail(a, PTD_E_CHECKPOINT);
  }
  return 0;
}
