// The patch file: a header, then records back to back up to the end of the
// file. No magic, version, count, terminator or checksum.
//
//   patch  := header record*
//   header := target_length:u64                  // little-endian
//   record := offset:u64 length_code:u8 data[n]  // n = length_code, 0 means
//   256
//
// `offset` is absolute (in the target and in the base). Everything between
// records is the base's bytes at the same offsets. docs/patch_format.md says
// what patchmake promises about the records it writes.
#ifndef FILES_PATCH_FORMAT_H_
#define FILES_PATCH_FORMAT_H_

#include <cstdint>

#include "lib/patch_layout.h"

// The layout is the core's (lib/patch_layout.h), one description for the
// library and the programs; these are its names in the file layer.

// Unit of the maker's comparison, of the patcher's copy and of length probes.
constexpr uint32_t BlockSize = ptcore::kBlockSize;

// The most data bytes one record carries.
constexpr uint32_t MaxRunLength = ptcore::kMaxRunLength;

constexpr uint32_t kHeaderSize = ptcore::kClassicHeaderSize;  // target length
using ptcore::kOffsetSize;                                    // record offset
constexpr uint32_t kLengthCodeSize = 1;  // record length code
using ptcore::kRecordOverhead;

// A header, one offset, one length code and one data byte: the smallest patch
// that holds a record.
constexpr uint64_t MinUsefulPatchSize = kHeaderSize + kRecordOverhead + 1;

// An offset that no file reaches. Readers preset each offset to it, so an
// offset read that delivers nothing leaves it and marks the end of records.
using ptcore::kNoOffset;

// What ends a patch stream that stops part-way (patchmake's PATCH through a
// pipe, after a failure or a signal): kStreamCutSize bytes of all ones.
// Wherever the stream stopped, even inside a record, they finish the
// longest record (its offset; a length code of 0xFF and 255 data bytes; or
// up to 256 data bytes) and then give a whole offset of all ones, which no
// sound patch has; inside the header they make a target length beyond any
// file first. So what went out never passes for a shorter patch. Less than
// a pipe's atomic write (PIPE_BUF, 4096 bytes on Linux): one piece.
constexpr uint8_t kStreamCutByte = 0xFF;
constexpr uint32_t kStreamCutSize =
    kRecordOverhead + MaxRunLength + kOffsetSize;

// Length codes (0 stands for 256) and little-endian fields.
using ptcore::DecodeLengthCode;
using ptcore::EncodeLengthCode;
using ptcore::LoadU16;
using ptcore::LoadU32;
using ptcore::LoadU64;
using ptcore::StoreU16;
using ptcore::StoreU32;
using ptcore::StoreU64;
// A field read short: its first `count` bytes into `value`, the high-order
// bytes that did not come kept as they were.
using ptcore::MergeLowBytes;

#endif  // FILES_PATCH_FORMAT_H_
