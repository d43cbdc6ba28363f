// The checking pass of patchapply: the whole patch, before anything is
// opened for writing.
#include "filecalls/patch_check.h"

#include <cinttypes>
#include <cstring>
#include <new>
#include <string>

#include "files/checked_patch.h"
#include "files/crc32.h"
#include "files/failure_text.h"
#include "files/file_access.h"
#include "files/patch_format.h"
#include "files/patch_reader.h"
#include "files/patch_validation.h"

bool KeepPatchBytes(HANDLE patch, uint32_t limit,
                    std::unique_ptr<uint8_t[]>* bytes, uint32_t* count) {
  bytes->reset();
  *count = 0;
  uint64_t length = 0;
  if (!QueryFileLength(patch, &length) || length > limit) {
    return false;
  }
  // One byte more than the length: a patch that grows meanwhile is read
  // from the file instead, its limit found as it is read. Not zeroed: the
  // reads fill what is used. Where the memory cannot be had, the patch is
  // read twice, as a long one is.
  const uint32_t size = static_cast<uint32_t>(length) + 1;
  bytes->reset(new (std::nothrow) uint8_t[size]);
  if (*bytes == nullptr) return false;
  for (;;) {
    DWORD n = 0;
    if (*count == size ||
        !ReadFile(patch, bytes->get() + *count, size - *count, &n, nullptr)) {
      break;
    }
    *count += n;
    if (n == 0) return true;
  }
  bytes->reset();
  *count = 0;
  MoveFilePosition(patch, 0, FILE_BEGIN);
  return false;
}

namespace {

// The classic part from `reader`, fresh: header and records. True, or false
// with the message in *failure (empty when a read failed: reader says why).
bool CheckClassic(PatchReader* reader_pointer, const char* patch_name,
                  PatchFacts* facts, std::string* failure) {
  PatchReader& reader = *reader_pointer;
  ClassicPartCheck check(reader.position());
  for (;;) {
    const uint8_t* bytes = nullptr;
    const uint32_t count = reader.TakeBuffered(&bytes);
    // A read that fails speaks first, as it stops the bytes before any
    // verdict on them.
    if (reader.failed()) return false;
    if (count == 0) {
      check.Finish();
      break;
    }
    if (!check.Accept(bytes, count)) break;
  }
  facts->target_length = check.target_length();
  if (!check.sound()) {
    uint64_t record_end = 0;
    if (check.NeedsEnd(&record_end) && reader.position() < record_end) {
      reader.Take(nullptr,
                  static_cast<uint32_t>(record_end - reader.position()));
      if (reader.failed()) return false;
    }
    *failure = check.Describe(patch_name, reader.position());
    return false;
  }
  facts->base_needed = check.BaseNeeded();
  facts->records = check.records();
  facts->bytes_replaced = check.bytes_replaced();
  facts->length = reader.position() - facts->classic_start;
  facts->checksum = reader.checksum();
  return true;
}

std::string DescribeEnvelopeFault(const char* patch_name,
                                  EnvelopeVerdict verdict) {
  return Format("damaged patch '%s': %s", patch_name,
                DescribeEnvelopeVerdict(verdict));
}

// A checked patch's envelope: the header from `head` (`head_count` bytes
// of the file's start), the trailer from the last 24 of its `length`
// bytes, read by `read_trailer`.
template <typename ReadTrailer>
bool CheckEnvelope(const uint8_t* head, uint32_t head_count, uint64_t length,
                   ReadTrailer read_trailer, const char* patch_name,
                   PatchFacts* facts, std::string* failure) {
  facts->checked_form = true;
  facts->classic_start = kEnvelopeHeaderSize;
  EnvelopeVerdict verdict =
      ParseEnvelopeHeader(head, head_count, &facts->envelope);
  if (verdict == EnvelopeVerdict::kSound && length < kSmallestCheckedPatch) {
    verdict = EnvelopeVerdict::kTrailerMissing;
  }
  if (verdict == EnvelopeVerdict::kSound) {
    if (!read_trailer(length - kEnvelopeTrailerSize, facts->trailer)) {
      *failure = SystemFailure("cannot read", patch_name, GetLastError());
      return false;
    }
    EnvelopeTrailer trailer;
    verdict = ParseEnvelopeTrailer(facts->trailer, &trailer);
    if (verdict == EnvelopeVerdict::kSound &&
        trailer.classic_length !=
            length - kEnvelopeHeaderSize - kEnvelopeTrailerSize) {
      verdict = EnvelopeVerdict::kClassicLength;
    }
  }
  if (verdict != EnvelopeVerdict::kSound) {
    *failure = DescribeEnvelopeFault(patch_name, verdict);
    return false;
  }
  return true;
}

// After the classic part was read (`classic_sound` says whether it was
// sound, with its message in *failure): the trailer's length and CRC, and
// the target length, decide first, a damaged byte being more likely than a
// patchmake that wrote unsound records.
bool CheckAgainstTrailer(const char* patch_name, uint64_t classic_length,
                         uint32_t classic_crc, bool classic_sound,
                         PatchFacts* facts, std::string* failure) {
  EnvelopeTrailer trailer;
  ParseEnvelopeTrailer(facts->trailer, &trailer);
  EnvelopeVerdict verdict = CheckClassicPart(
      facts->envelope, trailer, classic_length, classic_crc,
      classic_sound ? facts->target_length : facts->envelope.target_length);
  if (verdict != EnvelopeVerdict::kSound) {
    *failure = DescribeEnvelopeFault(patch_name, verdict);
    return false;
  }
  return classic_sound;
}

}  // namespace

bool CheckPatch(HANDLE patch, const uint8_t* kept, uint32_t kept_count,
                uint8_t* buffer, uint32_t buffer_size, const char* patch_name,
                PatchFacts* facts, std::string* failure) {
  *facts = PatchFacts();
  failure->clear();
  if (kept != nullptr) {
    if (HasDamagedSignature(kept, kept_count)) {
      *failure =
          DescribeEnvelopeFault(patch_name, EnvelopeVerdict::kDamagedSignature);
      return false;
    }
    if (!HasCheckedSignature(kept, kept_count)) {
      PatchReader reader(kept, kept_count);
      return CheckClassic(&reader, patch_name, facts, failure);
    }
    const auto read_trailer = [&](uint64_t at, uint8_t* out) {
      std::memcpy(out, kept + at, kEnvelopeTrailerSize);
      return true;
    };
    if (!CheckEnvelope(kept, kept_count, kept_count, read_trailer, patch_name,
                       facts, failure)) {
      return false;
    }
    const uint32_t classic_length =
        kept_count - kEnvelopeHeaderSize - kEnvelopeTrailerSize;
    const uint8_t* const classic = kept + kEnvelopeHeaderSize;
    PatchReader reader(classic, classic_length);
    reader.CountFrom(kEnvelopeHeaderSize);
    const bool sound = CheckClassic(&reader, patch_name, facts, failure);
    facts->checksum = UpdateCrc32(classic, classic_length, 0);
    facts->summed = true;
    return CheckAgainstTrailer(patch_name, classic_length, facts->checksum,
                               sound, facts, failure);
  }

  uint8_t head[kEnvelopeHeaderSize];
  DWORD head_count = 0;
  if (!ReadAll(patch, head, sizeof head, &head_count)) {
    *failure = SystemFailure("cannot read", patch_name,
                             facts->read_error = GetLastError());
    return false;
  }
  PatchReader reader(patch, buffer, buffer_size);
  if (HasDamagedSignature(head, head_count)) {
    *failure =
        DescribeEnvelopeFault(patch_name, EnvelopeVerdict::kDamagedSignature);
    return false;
  }
  if (!HasCheckedSignature(head, head_count)) {
    if (!MoveFilePosition(patch, 0, FILE_BEGIN)) {
      *failure = SystemFailure("cannot seek in", patch_name,
                               facts->read_error = GetLastError());
      return false;
    }
    reader.LimitAndSum(~static_cast<uint64_t>(0));
    if (CheckClassic(&reader, patch_name, facts, failure)) return true;
    if (failure->empty()) {
      *failure = SystemFailure("cannot read", patch_name,
                               facts->read_error = reader.error());
    }
    return false;
  }
  uint64_t length = 0;
  if (!QueryFileLength(patch, &length)) {
    *failure = SystemFailure("cannot determine the length of", patch_name,
                             GetLastError());
    return false;
  }
  const auto read_trailer = [&](uint64_t at, uint8_t* out) {
    DWORD count = 0;
    if (!MoveFilePosition(patch, static_cast<int64_t>(at), FILE_BEGIN) ||
        !ReadAll(patch, out, kEnvelopeTrailerSize, &count)) {
      return false;
    }
    if (count != kEnvelopeTrailerSize)
      std::memset(out, 0, kEnvelopeTrailerSize);
    return true;
  };
  if (!CheckEnvelope(head, head_count, length, read_trailer, patch_name, facts,
                     failure)) {
    return false;
  }
  if (!MoveFilePosition(patch, kEnvelopeHeaderSize, FILE_BEGIN)) {
    *failure = SystemFailure("cannot seek in", patch_name,
                             facts->read_error = GetLastError());
    return false;
  }
  const uint64_t classic_length =
      length - kEnvelopeHeaderSize - kEnvelopeTrailerSize;
  reader.LimitAndSum(classic_length);
  reader.CountFrom(kEnvelopeHeaderSize);
  const bool sound = CheckClassic(&reader, patch_name, facts, failure);
  if (reader.failed()) {
    *failure = SystemFailure("cannot read", patch_name,
                             facts->read_error = reader.error());
    return false;
  }
  // A fault stops the check early: the rest is summed for the trailer.
  while (!sound && reader.Take(nullptr, buffer_size) != 0) {
  }
  return CheckAgainstTrailer(patch_name,
                             reader.position() - kEnvelopeHeaderSize,
                             reader.checksum(), sound, facts, failure);
}
