#include "filecalls/journal.h"

#include <cstring>

#include "files/crc32.h"
#include "files/failure_text.h"
#include "files/file_access.h"
#include "files/output_file.h"
#include "files/patch_format.h"
#include "platform/result_folder.h"

namespace {

constexpr uint8_t kVersion = 2;
constexpr uint8_t kMagic[8] = {'P', 'T', 'J', 'O', 'U', 'R', 'N', kVersion};
constexpr uint32_t kJournalSize = JournalFile::kSize;
// The sum covers bytes 0 to 55 and lies in bytes 56 to 59, so it never covers itself.
constexpr uint32_t kSummedSize = kJournalSize - 4;

void Encode(const JournalRecord& record, uint8_t* bytes) {
  std::memcpy(bytes, kMagic, sizeof kMagic);
  StoreU64(record.base_length, bytes + 8);
  StoreU64(record.target_length, bytes + 16);
  StoreU64(record.patch_length, bytes + 24);
  StoreU32(record.patch_crc, bytes + 32);
  StoreU32(0, bytes + 36);
  StoreU64(record.file_volume, bytes + 40);
  StoreU64(record.file_index, bytes + 48);
  StoreU64(record.patch_position, bytes + 56);
  StoreU64(record.target_position, bytes + 64);
  StoreU32(UpdateCrc32(bytes, kSummedSize, 0), bytes + kSummedSize);
}

bool Decode(const uint8_t* bytes, uint32_t count, JournalRecord* record) {
  if (count != kJournalSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
      LoadU32(bytes + kSummedSize) != UpdateCrc32(bytes, kSummedSize, 0) ||
      LoadU32(bytes + 36) != 0) {
    return false;
  }
  record->base_length = LoadU64(bytes + 8);
  record->target_length = LoadU64(bytes + 16);
  record->patch_length = LoadU64(bytes + 24);
  record->patch_crc = LoadU32(bytes + 32);
  record->file_volume = LoadU64(bytes + 40);
  record->file_index = LoadU64(bytes + 48);
  record->patch_position = LoadU64(bytes + 56);
  record->target_position = LoadU64(bytes + 64);
  return true;
}

// The first form (60 bytes, version 1) said nothing of the file it was
// kept for, so a journal of another file of the same length passed.
bool IsEarlierForm(const uint8_t* bytes, uint32_t count) {
  return count == 60 && std::memcmp(bytes, kMagic, sizeof kMagic - 1) == 0 &&
         bytes[7] == 1;
}

std::string NotRegular(const char* name) {
  return Format(
      "journal '%s' is not a regular file (a device, a terminal, a FIFO or "
      "a folder); not using it, nothing was written: name a regular file, "
      "or a new one, for the journal",
      name);
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

JournalMatch MatchJournal(const JournalRecord& expected,
                          const JournalRecord& found, uint64_t base_length) {
  const bool same_patch = found.target_length == expected.target_length &&
                          found.patch_length == expected.patch_length &&
                          found.patch_crc == expected.patch_crc;
  const bool same_base =
      base_length == found.base_length || base_length == found.target_length;
  if (!same_patch || !same_base ||
      found.target_position > found.target_length) {
    return JournalMatch::kOtherPatch;
  }
  // A journal kept where files have no lasting identity says nothing of
  // it; the records before its checkpoint are still compared.
  const bool identified = found.file_volume != 0 || found.file_index != 0;
  if (identified && (found.file_volume != expected.file_volume ||
                     found.file_index != expected.file_index)) {
    return JournalMatch::kOtherFile;
  }
  return JournalMatch::kSame;
}

JournalFile::~JournalFile() {
  if (folder_ != nullptr) CloseResultFolder(folder_);
}

JournalFile::Identity JournalFile::IdentityOf(HANDLE handle) {
  Identity identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info)) {
    identity.known = true;
    identity.volume = info.dwVolumeSerialNumber;
    identity.high = info.nFileIndexHigh;
    identity.low = info.nFileIndexLow;
  }
  return identity;
}

bool JournalFile::StillOurs(bool* missing) const {
  *missing = false;
  // A query-only open: no FIFO is waited for, no device is opened.
  const HANDLE handle =
      CreateFileInFolder(folder_, leaf_.c_str(), 0, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) {
    *missing = IsMissing(GetLastError());
    return false;
  }
  const Identity now = IdentityOf(handle);
  // The name itself, not a link put in its place.
  bool ours = ours_.known && now.known &&
              KindOfFile(handle) == FileKind::kRegular &&
              FolderNameIsOpenFile(folder_, leaf_.c_str(), handle) &&
              now.volume == ours_.volume && now.high == ours_.high &&
              now.low == ours_.low;
  if (ours) {
    // A file's number is given to the next new file once it is gone: its
    // bytes too must be those that this run last read or wrote.
    const HANDLE file =
        CreateFileInFolder(folder_, leaf_.c_str(), GENERIC_READ, OPEN_EXISTING);
    uint8_t bytes[kJournalSize + 1];
    DWORD count = 0;
    ours = file != INVALID_HANDLE_VALUE && IsSameFile(file, handle) &&
           ReadAll(file, bytes, sizeof bytes, &count) &&
           count == kJournalSize &&
           std::memcmp(bytes, last_, kJournalSize) == 0;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  CloseHandle(handle);
  return ours;
}

JournalFound JournalFile::Open(const char* name, JournalRecord* found,
                               std::string* failure) {
  name_ = name;
  // A FIFO would be waited for at the open, and a device or a terminal is
  // no place for a journal: only a regular file is read.
  const FileKind kind = KindOfName(name);
  if (kind != FileKind::kMissing && kind != FileKind::kRegular) {
    *failure = NotRegular(name);
    return JournalFound::kRefused;
  }
  folder_ = OpenResultFolder(name, &leaf_);
  if (folder_ == nullptr) {
    *failure = SystemFailure("cannot open journal", name, GetLastError());
    return JournalFound::kRefused;
  }
  const HANDLE file =
      CreateFileInFolder(folder_, leaf_.c_str(), GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (IsMissing(error)) return JournalFound::kNone;
    *failure = SystemFailure("cannot open journal", name, error);
    return JournalFound::kRefused;
  }
  // Looked at again once open: the name may have been given to another
  // file since.
  if (KindOfFile(file) != FileKind::kRegular ||
      !FolderNameIsOpenFile(folder_, leaf_.c_str(), file)) {
    CloseHandle(file);
    *failure = NotRegular(name);
    return JournalFound::kRefused;
  }
  // One byte more than a journal holds: a longer file is no journal.
  uint8_t bytes[kJournalSize + 1];
  DWORD count = 0;
  const bool read = ReadAll(file, bytes, sizeof bytes, &count);
  const DWORD error = GetLastError();
  ours_ = IdentityOf(file);
  // Closed at once: Windows renames nothing over an open file.
  CloseHandle(file);
  if (!read) {
    *failure = SystemFailure("cannot read journal", name, error);
    return JournalFound::kRefused;
  }
  if (IsEarlierForm(bytes, count)) {
    *failure = Format(
        "journal '%s' was kept by an earlier patchapply, in a form that does "
        "not say which file it is for (that patchapply can finish its run)",
        name);
    return JournalFound::kUnusable;
  }
  if (!Decode(bytes, count, found)) {
    *failure =
        Format("journal '%s' is damaged or is no journal of patchapply", name);
    return JournalFound::kUnusable;
  }
  std::memcpy(last_, bytes, kJournalSize);
  return JournalFound::kFound;
}

bool JournalFile::Write(const JournalRecord& record, std::string* failure) {
  bool missing = false;
  if (!StillOurs(&missing) && !missing) {
    *failure = Format(
        "journal '%s' was replaced by another file during the run; not "
        "replacing it",
        name_);
    return false;
  }
  uint8_t bytes[kJournalSize];
  Encode(record, bytes);
  OutputFile file(owner_);
  if (!file.OpenInFolder(folder_, leaf_.c_str(), name_, failure)) return false;
  if (!WriteAll(file.handle(), bytes, sizeof bytes)) {
    *failure = SystemFailure("cannot write journal", name_, GetLastError());
    file.Discard();
    return false;
  }
  const Identity written = IdentityOf(file.handle());
  if (!file.Commit(failure)) return false;
  ours_ = written;
  std::memcpy(last_, bytes, kJournalSize);
  return true;
}

bool JournalFile::Remove(std::string* failure) {
  bool missing = false;
  if (!StillOurs(&missing)) {
    if (missing) return true;
    SetLastError(NO_ERROR);
    *failure = Format(
        "journal '%s' was replaced by another file during the run, which is "
        "left as it is",
        name_);
    return false;
  }
  if (DeleteFileInFolder(folder_, leaf_.c_str())) return true;
  const DWORD error = GetLastError();
  if (IsMissing(error)) return true;
  *failure = SystemFailure("cannot remove journal", name_, error);
  return false;
}
