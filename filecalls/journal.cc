/*
 * Turns a run's checkpoint into a 60-byte record and back, and decides whether a record found at
 * the start may be used. WriteJournal encodes the record and hands it to an OutputFile, which is
 * committed only after the whole write has succeeded. ReadJournal checks the file's kind, size,
 * magic and sum before it compares the fields with the patch and base at hand, and it fills *found
 * only when all of that passes. Failures come back as text in *failure, and nothing is kept
 * between calls.
 */
#include "filecalls/journal.h"

#include <cinttypes>
#include <cstring>

#include "files/crc32.h"
#include "files/failure_text.h"
#include "files/file_access.h"
#include "files/output_file.h"
#include "files/patch_format.h"

namespace {

constexpr uint8_t kMagic[8] = {'P', 'T', 'J', 'O', 'U', 'R', 'N', 1};
constexpr uint32_t kJournalSize = 60;
// The sum covers bytes 0 to 55 and lies in bytes 56 to 59, so it never covers itself.
constexpr uint32_t kSummedSize = kJournalSize - 4;

// The offsets must stay in step with the loads in ReadJournal. The sum is stored last because it
// covers everything stored before it.
void Encode(const JournalRecord& record, uint8_t* bytes) {
  std::memcpy(bytes, kMagic, sizeof kMagic);
  StoreU64(record.base_length, bytes + 8);
  StoreU64(record.target_length, bytes + 16);
  StoreU64(record.patch_length, bytes + 24);
  StoreU32(record.patch_crc, bytes + 32);
  StoreU32(0, bytes + 36);
  StoreU64(record.patch_position, bytes + 40);
  StoreU64(record.target_position, bytes + 48);
  StoreU32(UpdateCrc32(bytes, kSummedSize, 0), bytes + kSummedSize);
}

}  // namespace

JournalFound ReadJournal(const char* name, const JournalRecord& expected,
                         uint64_t base_length, JournalRecord* found,
                         std::string* failure) {
  // A FIFO would be waited for at the open, and a device is no place for
  // a journal: only a regular file is read.
  const FileKind kind = KindOfName(name);
  if (kind != FileKind::kMissing && kind != FileKind::kRegular) {
    *failure = Format(
        "journal '%s' is not a regular file; not using it (nothing was "
        "written)",
        name);
    return JournalFound::kRefused;
  }
  FileHandle file;
  if (!file.OpenExisting(name)) {
    // Only a missing file counts as a first run. Any other error refuses, so that a checkpoint
    // that is there but cannot be opened is not passed over.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return JournalFound::kNone;
    }
    *failure = SystemFailure("cannot open journal", name, error);
    return JournalFound::kRefused;
  }
  // One byte more than a journal holds: a longer file is no journal.
  uint8_t bytes[kJournalSize + 1];
  DWORD count = 0;
  const bool read = ReadAll(file.handle, bytes, sizeof bytes, &count);
  // Taken before CloseHandle, which may change the last error.
  const DWORD error = GetLastError();
  // Closed at once: Windows renames nothing over an open file.
  CloseHandle(file.handle);
  if (!read) {
    *failure = SystemFailure("cannot read journal", name, error);
    return JournalFound::kRefused;
  }
  // The count is tested first: after a short read the rest of the buffer is unset, and the later
  // tests would look at it.
  if (count != kJournalSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
      LoadU32(bytes + kSummedSize) != UpdateCrc32(bytes, kSummedSize, 0) ||
      LoadU32(bytes + 36) != 0) {
    *failure = Format(
        "journal '%s' is damaged or is no journal of patchapply; not "
        "using it (nothing was written)",
        name);
    return JournalFound::kRefused;
  }
  JournalRecord record;
  record.base_length = LoadU64(bytes + 8);
  record.target_length = LoadU64(bytes + 16);
  record.patch_length = LoadU64(bytes + 24);
  record.patch_crc = LoadU32(bytes + 32);
  record.patch_position = LoadU64(bytes + 40);
  record.target_position = LoadU64(bytes + 48);
  const bool same_patch = record.target_length == expected.target_length &&
                          record.patch_length == expected.patch_length &&
                          record.patch_crc == expected.patch_crc;
  // For a base of 1000 bytes and a target of 1500, a length now of 1000 or 1500 is accepted and
  // 1200 is refused.
  const bool same_base =
      base_length == record.base_length || base_length == record.target_length;
  // A target position equal to the target length passes: every byte of the result was in place,
  // but the journal had not yet been removed.
  if (!same_patch || !same_base ||
      record.target_position > record.target_length) {
    *failure = Format(
        "journal '%s' belongs to another patch or base (a patch part of "
        "%" PRIu64 " bytes, crc32 %08X, for a base of %" PRIu64
        " bytes); not using it (nothing was written)",
        name, record.patch_length, static_cast<unsigned>(record.patch_crc),
        record.base_length);
    return JournalFound::kRefused;
  }
  *found = record;
  return JournalFound::kFound;
}

bool WriteJournal(const char* name, const JournalRecord& record,
                  const OutputOwner& owner, std::string* failure) {
  uint8_t bytes[kJournalSize];
  Encode(record, bytes);
  OutputFile file(owner);
  if (!file.Open(name, failure)) return false;
  // The failure text is made before Discard, whose own calls could replace the last error.
  if (!WriteAll(file.handle(), bytes, sizeof bytes)) {
    *failure = SystemFailure("cannot write journal", name, GetLastError());
    file.Discard();
    return false;
  }
  return file.Commit(failure);
}

bool RemoveJournal(const char* name, std::string* failure) {
  // Written through links, so removed through them.
  if (RemoveOutput(name)) return true;
  *failure = SystemFailure("cannot remove journal", name, GetLastError());
  return false;
}
