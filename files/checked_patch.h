// The checked form of a patch: the classic patch, byte for byte, inside an
// envelope that names the base it is for and the target it makes, and shows
// whether it arrived whole (docs/patch_format.md, "Checked patches").
//
//   checked   := signature header classic trailer
//   signature := 50 54 43 0D 0A 1A 0A 8F
//   header    := version:u16 flags:u16 base_crc:u32 base_length:u64
//                target_length:u64 target_crc:u32 header_crc:u32
//   trailer   := end_mark:u64 classic_length:u64 classic_crc:u32
//                trailer_crc:u32
//
// Bytes in, fields and a verdict out: no reads, no writes, no messages.
// The verdicts are the core's record walk's (lib/record_walk.h), told
// apart for the words that patchapply and patchlist give them.
#ifndef FILES_CHECKED_PATCH_H_
#define FILES_CHECKED_PATCH_H_

#include <cstddef>
#include <cstdint>

#include "lib/patch_layout.h"
#include "lib/record_walk.h"

// The core's layout (lib/patch_layout.h) under the file layer's names.
constexpr uint32_t kSignatureSize = sizeof ptcore::kSignature;
static constexpr const uint8_t (&kCheckedSignature)[kSignatureSize] =
    ptcore::kSignature;
// Signature and header: 8 + 32 bytes, where the classic part begins.
using ptcore::kEnvelopeHeaderSize;
constexpr uint32_t kEnvelopeTrailerSize = ptcore::kTrailerSize;
// The smallest checked patch: envelope around a classic header alone.
constexpr uint32_t kSmallestCheckedPatch =
    kEnvelopeHeaderSize + ptcore::kClassicHeaderSize + kEnvelopeTrailerSize;
constexpr uint16_t kCheckedVersion = ptcore::kEnvelopeVersion;

// The envelope's facts and its trailer: the core's structs
// (lib/record_walk.h), which also writes their bytes.
using EnvelopeHeader = ptcore::PatchIdentity;
using ptcore::EnvelopeTrailer;
using ptcore::StoreEnvelopeHeader;
using ptcore::StoreEnvelopeTrailer;

// What a reader makes of an envelope; kSound or the first fault found.
enum class EnvelopeVerdict {
  kSound,
  kHeaderCut,          // the file ends inside signature or header
  kHeaderCrc,          // header_crc does not match bytes 0..35
  kUnknownVersion,     // a version this reader does not know
  kUnknownFlags,       // a flag bit this reader does not know
  kTrailerMissing,     // no end mark where the trailer should begin
  kTrailerCut,         // the file ends inside the trailer
  kTrailerCrc,         // trailer_crc does not match
  kClassicLength,      // the classic part is not classic_length bytes
  kClassicCrc,         // the classic part's CRC-32 is not classic_crc
  kTargetLength,       // the classic header disagrees with the envelope's
  kBytesAfterTrailer,  // something follows the trailer
  kDamagedSignature,   // first bytes that are neither signature nor header
};

// True when `bytes` (`count` of them) begin with the signature.
bool HasCheckedSignature(const uint8_t* bytes, size_t count);

// True when `bytes` (`count` of them) begin with 8 bytes that are neither
// the signature nor a classic header: a target length that no classic
// patch has (2^63 or more, or 2^48 or more after "PTC"), which is how a
// signature damaged in transfer reads. The library's rule (PT_E_SIGNATURE),
// so that the programs and the library tell the forms apart alike.
bool HasDamagedSignature(const uint8_t* bytes, size_t count);

// The signature and header from the first `count` bytes of a file (those
// beyond kEnvelopeHeaderSize are not looked at). The signature must be
// there already (HasCheckedSignature). The fields are filled whenever all
// 40 bytes are there, also when the verdict is a fault.
EnvelopeVerdict ParseEnvelopeHeader(const uint8_t* bytes, size_t count,
                                    EnvelopeHeader* header);

// True when the `count` bytes are all kStreamCutByte: how patchmake ends a
// stream that stops part-way (files/patch_format.h), never a sound
// trailer, whose CRC-32 of 20 such bytes is not all ones.
bool IsStreamCut(const uint8_t* bytes, size_t count);

// The trailer from its 24 bytes.
EnvelopeVerdict ParseEnvelopeTrailer(const uint8_t bytes[kEnvelopeTrailerSize],
                                     EnvelopeTrailer* trailer);

// The classic part as a reader found it, against the trailer and header.
EnvelopeVerdict CheckClassicPart(const EnvelopeHeader& header,
                                 const EnvelopeTrailer& trailer,
                                 uint64_t classic_length, uint32_t classic_crc,
                                 uint64_t classic_target_length);

// The text for a verdict other than kSound, to follow "damaged patch 'F': ".
const char* DescribeEnvelopeVerdict(EnvelopeVerdict verdict);

// What a base is to a checked patch, by its length and CRC-32.
enum class BaseIdentity {
  kBase,     // the base the patch was made from
  kTarget,   // already the target
  kNeither,  // another file, or one partly patched
};
BaseIdentity IdentifyBase(const EnvelopeHeader& header, uint64_t length,
                          uint32_t crc);

// By its length alone: whether a base may still be the patch's base or its
// target (the CRC-32 then decides).
bool LengthFitsBaseOrTarget(const EnvelopeHeader& header, uint64_t length);

#endif  // FILES_CHECKED_PATCH_H_
