#include "files/checked_patch.h"

#include <cstring>

#include "files/crc32.h"
#include "files/patch_format.h"
#include "files/patch_reader.h"
#include "files/patch_validation.h"
#include "include/patchtools.h"

namespace {

// Field positions in the first 40 bytes of the file.
constexpr size_t kVersionAt = 8;
constexpr size_t kFlagsAt = 10;
constexpr size_t kBaseCrcAt = 12;
constexpr size_t kBaseLengthAt = 16;
constexpr size_t kTargetLengthAt = 24;
constexpr size_t kTargetCrcAt = 32;
constexpr size_t kHeaderCrcAt = 36;

// And in the trailer's 24.
constexpr size_t kClassicLengthAt = 8;
constexpr size_t kClassicCrcAt = 16;
constexpr size_t kTrailerCrcAt = 20;

// Flag bits that version 1 knows: none.
constexpr uint16_t kKnownFlags = 0;

}  // namespace

bool HasCheckedSignature(const uint8_t* bytes, size_t count) {
  return count >= kSignatureSize &&
         std::memcmp(bytes, kCheckedSignature, kSignatureSize) == 0;
}

bool HasDamagedSignature(const uint8_t* bytes, size_t count) {
  if (count < kSignatureSize) return false;
  pt_patch_info info = {};
  info.struct_size = sizeof info;
  return pt_peek_header(bytes, kSignatureSize, &info) == PT_E_SIGNATURE;
}

EnvelopeVerdict ParseEnvelopeHeader(const uint8_t* bytes, size_t count,
                                    EnvelopeHeader* header) {
  *header = EnvelopeHeader();
  if (count < kEnvelopeHeaderSize) return EnvelopeVerdict::kHeaderCut;
  // The fields even when the CRC fails: a listing shows what is there.
  header->version = LoadU16(bytes + kVersionAt);
  header->flags = LoadU16(bytes + kFlagsAt);
  header->base_crc = LoadU32(bytes + kBaseCrcAt);
  header->base_length = LoadU64(bytes + kBaseLengthAt);
  header->target_length = LoadU64(bytes + kTargetLengthAt);
  header->target_crc = LoadU32(bytes + kTargetCrcAt);
  if (UpdateCrc32(bytes, kHeaderCrcAt, 0) != LoadU32(bytes + kHeaderCrcAt)) {
    return EnvelopeVerdict::kHeaderCrc;
  }
  if (header->version != kCheckedVersion) {
    return EnvelopeVerdict::kUnknownVersion;
  }
  if ((header->flags & ~kKnownFlags) != 0) {
    return EnvelopeVerdict::kUnknownFlags;
  }
  return EnvelopeVerdict::kSound;
}

bool IsStreamCut(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != kStreamCutByte) return false;
  }
  return true;
}

EnvelopeVerdict ParseEnvelopeTrailer(const uint8_t bytes[kEnvelopeTrailerSize],
                                     EnvelopeTrailer* trailer) {
  *trailer = EnvelopeTrailer();
  if (LoadU64(bytes) != kNoOffset) return EnvelopeVerdict::kTrailerMissing;
  if (IsStreamCut(bytes, kEnvelopeTrailerSize)) {
    return EnvelopeVerdict::kTrailerMissing;
  }
  if (UpdateCrc32(bytes, kTrailerCrcAt, 0) != LoadU32(bytes + kTrailerCrcAt)) {
    return EnvelopeVerdict::kTrailerCrc;
  }
  trailer->classic_length = LoadU64(bytes + kClassicLengthAt);
  trailer->classic_crc = LoadU32(bytes + kClassicCrcAt);
  return EnvelopeVerdict::kSound;
}

EnvelopeVerdict CheckClassicPart(const EnvelopeHeader& header,
                                 const EnvelopeTrailer& trailer,
                                 uint64_t classic_length, uint32_t classic_crc,
                                 uint64_t classic_target_length) {
  if (classic_length != trailer.classic_length) {
    return EnvelopeVerdict::kClassicLength;
  }
  if (classic_crc != trailer.classic_crc) return EnvelopeVerdict::kClassicCrc;
  if (classic_target_length != header.target_length) {
    return EnvelopeVerdict::kTargetLength;
  }
  return EnvelopeVerdict::kSound;
}

const char* DescribeEnvelopeVerdict(EnvelopeVerdict verdict) {
  switch (verdict) {
    case EnvelopeVerdict::kSound:
      return "sound";
    case EnvelopeVerdict::kHeaderCut:
      return "the file ends inside the checked patch's header";
    case EnvelopeVerdict::kHeaderCrc:
      return "the header's CRC-32 does not match it";
    case EnvelopeVerdict::kUnknownVersion:
      return "the header gives a version of the checked form that this "
             "program does not know";
    case EnvelopeVerdict::kUnknownFlags:
      return "the header sets flags that this program does not know";
    case EnvelopeVerdict::kTrailerMissing:
      return "its trailer is missing: the patch is cut short (a transfer "
             "cut off, or patchmake stopped)";
    case EnvelopeVerdict::kTrailerCut:
      return "the file ends inside the trailer: the patch is cut short";
    case EnvelopeVerdict::kTrailerCrc:
      return "the trailer's CRC-32 does not match it";
    case EnvelopeVerdict::kClassicLength:
      return "the records are not as long as the trailer says: bytes are "
             "missing or added";
    case EnvelopeVerdict::kClassicCrc:
      return "the records' CRC-32 is not the one the trailer gives: a byte "
             "changed in transit";
    case EnvelopeVerdict::kTargetLength:
      return "the target length in the header and the one before the "
             "records differ";
    case EnvelopeVerdict::kBytesAfterTrailer:
      return "bytes follow the trailer";
    case EnvelopeVerdict::kDamagedSignature:
      return "its first 8 bytes are neither a checked patch's signature nor "
             "a target length that a patch can give: a signature damaged in "
             "transfer, or no patch";
  }
  return "unknown fault";
}

void StoreEnvelopeHeader(const EnvelopeHeader& header,
                         uint8_t out[kEnvelopeHeaderSize]) {
  std::memcpy(out, kCheckedSignature, kSignatureSize);
  StoreU16(header.version, out + kVersionAt);
  StoreU16(header.flags, out + kFlagsAt);
  StoreU32(header.base_crc, out + kBaseCrcAt);
  StoreU64(header.base_length, out + kBaseLengthAt);
  StoreU64(header.target_length, out + kTargetLengthAt);
  StoreU32(header.target_crc, out + kTargetCrcAt);
  StoreU32(UpdateCrc32(out, kHeaderCrcAt, 0), out + kHeaderCrcAt);
}

void StoreEnvelopeTrailer(const EnvelopeTrailer& trailer,
                          uint8_t out[kEnvelopeTrailerSize]) {
  StoreU64(kNoOffset, out);
  StoreU64(trailer.classic_length, out + kClassicLengthAt);
  StoreU32(trailer.classic_crc, out + kClassicCrcAt);
  StoreU32(UpdateCrc32(out, kTrailerCrcAt, 0), out + kTrailerCrcAt);
}

BaseIdentity IdentifyBase(const EnvelopeHeader& header, uint64_t length,
                          uint32_t crc) {
  if (length == header.base_length && crc == header.base_crc) {
    return BaseIdentity::kBase;
  }
  if (length == header.target_length && crc == header.target_crc) {
    return BaseIdentity::kTarget;
  }
  return BaseIdentity::kNeither;
}

bool LengthFitsBaseOrTarget(const EnvelopeHeader& header, uint64_t length) {
  return length == header.base_length || length == header.target_length;
}

PatchLikeness ClassifyPatchStart(const uint8_t* bytes, size_t count,
                                 uint64_t file_length) {
  if (file_length == 0) return PatchLikeness::kEmpty;
  if (HasCheckedSignature(bytes, count)) return PatchLikeness::kChecked;
  if (HasDamagedSignature(bytes, count)) return PatchLikeness::kNotAPatch;
  const bool whole = count == file_length;
  PatchReader reader(bytes, static_cast<uint32_t>(count));
  PatchValidation validation;
  uint64_t target_length = 0;
  const uint32_t header_count = reader.ReadHeader(&target_length);
  if (!validation.AcceptHeader(header_count, target_length)) {
    return PatchLikeness::kNotAPatch;
  }
  for (;;) {
    const uint64_t record_at = reader.position();
    uint8_t scratch[MaxRunLength];
    RecordFields record;
    reader.ReadRecordData(scratch, &record);
    if (record.offset_count == 0) return PatchLikeness::kClassic;
    // A record cut by the end of what was read, not of the file, says
    // nothing.
    const bool cut = record.offset_count < kOffsetSize ||
                     !record.has_length_code ||
                     record.data_count < record.length;
    if (cut && !whole && record.offset != kNoOffset) {
      return PatchLikeness::kClassic;
    }
    if (!validation.AcceptRecord(record, record_at, reader.position())) {
      return PatchLikeness::kNotAPatch;
    }
  }
}
