// The checking pass of patchapply, before anything is opened for writing.
#ifndef FILECALLS_PATCH_CHECK_H_
#define FILECALLS_PATCH_CHECK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "files/checked_patch.h"
#include "files/patch_reader.h"
#include "platform/win32_api.h"

// What the checking pass learnt about the patch.
struct PatchFacts {
  // A checked patch: its envelope, and the trailer's bytes, which a later
  // pass must find again behind the classic part.
  bool checked_form = false;
  EnvelopeHeader envelope;
  uint8_t trailer[kEnvelopeTrailerSize] = {};
  // Where the classic part begins in the file: 0, or behind the envelope's
  // header.
  uint64_t classic_start = 0;

  uint64_t target_length = 0;
  uint64_t base_needed = 0;  // the base must hold bytes up to here
  uint64_t length = 0;       // classic bytes checked: all that the part held
  uint32_t checksum = 0;     // their CRC-32, for the application pass
  bool summed = false;       // whether checksum is theirs (kept: checked)
  uint64_t records = 0;
  uint64_t bytes_replaced = 0;  // the target bytes that the records carry
  // A check that failed for the system's reason: its error number.
  DWORD read_error = 0;
};

// Reads the whole patch (from position 0) into *bytes, *count of them, when
// it holds at most `limit` bytes. Otherwise, or when the memory for
// them cannot be had, or when a read fails, returns false with the patch
// back at position 0, to be read from the file.
bool KeepPatchBytes(HANDLE patch, uint32_t limit,
                    std::unique_ptr<uint8_t[]>* bytes, uint32_t* count);

// The whole patch, from its `kept` bytes (`kept_count` of them) when they
// are not null, otherwise from `patch` at position 0 through `buffer`. A
// checked patch: signature, header and its CRC, trailer, the classic part's
// length and CRC. Then the classic part: a whole header, whole records in
// increasing order without overlap, each inside the target. Also finds how
// long the base must be: up to the end of the last stretch that no record
// covers. True, or false with the message (naming the patch and the byte
// where it goes wrong) in *failure.
bool CheckPatch(HANDLE patch, const uint8_t* kept, uint32_t kept_count,
                uint8_t* buffer, uint32_t buffer_size, const char* patch_name,
                PatchFacts* facts, std::string* failure);

#endif  // FILECALLS_PATCH_CHECK_H_
