// The checking pass of patchapply: the whole patch, before anything is
// opened for writing.
#include "filecalls/patch_check.h"

#include <cstring>
#include <new>
#include <string>

#include "files/checked_patch.h"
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

bool CheckPatch(HANDLE patch, const uint8_t* kept, uint32_t kept_count,
                uint8_t* buffer, uint32_t buffer_size, const char* patch_name,
                PatchFacts* facts, std::string* failure) {
  *facts = PatchFacts();
  failure->clear();
  // Kept bytes are summed where they are needed, not here.
  PatchJudge judge(kept == nullptr);
  if (kept != nullptr) {
    judge.Accept(kept, kept_count);
  } else {
    PatchReader reader(patch, buffer, buffer_size);
    while (judge.WantsMore()) {
      const uint8_t* bytes = nullptr;
      const uint32_t count = reader.TakeBuffered(&bytes);
      // A read that fails speaks first, as it stops the bytes before any
      // verdict on them.
      if (reader.failed()) {
        *failure = SystemFailure("cannot read", patch_name,
                                 facts->read_error = reader.error());
        return false;
      }
      if (count == 0) break;
      judge.Accept(bytes, count);
    }
  }
  if (!judge.Finish()) {
    *failure = judge.Describe(patch_name);
    return false;
  }
  facts->checked_form = judge.checked();
  facts->envelope = judge.envelope();
  if (facts->checked_form) {
    std::memcpy(facts->trailer, judge.trailer(), kEnvelopeTrailerSize);
  }
  facts->classic_start = judge.classic_start();
  facts->target_length = judge.classic_target_length();
  facts->base_needed = judge.base_needed();
  facts->length = judge.classic_length();
  facts->checksum = judge.classic_crc();
  // A checked patch's classic part is summed however it was read.
  facts->summed = kept == nullptr || judge.checked();
  facts->records = judge.records();
  facts->bytes_replaced = judge.bytes_replaced();
  return true;
}
