#include "files/checked_patch.h"

#include <cstring>

#include "files/crc32.h"
#include "files/patch_format.h"
#include "include/patchtools.h"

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
  switch (ptcore::ReadEnvelopeHeader(bytes, header)) {
    case 0:
      return EnvelopeVerdict::kSound;
    case PT_E_ENVELOPE:
      return EnvelopeVerdict::kHeaderCrc;
    default:
      return header->version != kCheckedVersion
                 ? EnvelopeVerdict::kUnknownVersion
                 : EnvelopeVerdict::kUnknownFlags;
  }
}

bool IsStreamCut(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != kStreamCutByte) return false;
  }
  return true;
}

EnvelopeVerdict ParseEnvelopeTrailer(const uint8_t bytes[kEnvelopeTrailerSize],
                                     EnvelopeTrailer* trailer) {
  // The walk's PT_E_TRAILER, told apart: no end mark, or nothing but the
  // all-ones bytes of a cut-off stream, is a trailer that never came.
  const bool missing =
      LoadU64(bytes) != kNoOffset || IsStreamCut(bytes, kEnvelopeTrailerSize);
  if (missing || ptcore::ReadEnvelopeTrailer(bytes, trailer) != 0) {
    *trailer = EnvelopeTrailer();
    return missing ? EnvelopeVerdict::kTrailerMissing
                   : EnvelopeVerdict::kTrailerCrc;
  }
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
