#include "files/output_file.h"

#include "files/failure_text.h"

namespace {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenForWriting(const char* name, DWORD access) {
  const HANDLE handle =
      CreateFileA(name, access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Written where space must be taken by writing.
const uint8_t zero_block[1 << 16] = {};

// Writes `length` zeros at `offset`, the handle's position put back.
bool WriteZeros(HANDLE file, uint64_t offset, uint64_t length) {
  uint64_t saved = 0;
  if (!MoveFilePosition(file, 0, FILE_CURRENT, &saved) ||
      !MoveFilePosition(file, static_cast<int64_t>(offset), FILE_BEGIN)) {
    return false;
  }
  bool written = true;
  for (uint64_t left = length; written && left != 0;) {
    const DWORD piece = left < sizeof zero_block
                            ? static_cast<DWORD>(left)
                            : static_cast<DWORD>(sizeof zero_block);
    written = WriteAll(file, zero_block, piece);
    left -= piece;
  }
  const DWORD error = GetLastError();
  const bool back =
      MoveFilePosition(file, static_cast<int64_t>(saved), FILE_BEGIN);
  if (!written) SetLastError(error);
  return written && back;
}

// Creating a file failed because the folder takes none: written directly
// instead, where the file exists. Anything else (no descriptor left, a full
// disk) ends the run before the old file is touched.
bool FolderTakesNoNewFile(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

}  // namespace

std::string TemporaryLeaf(const char* program, uint32_t* state,
                          const char* suffix) {
  // Unique enough across processes and runs; CREATE_NEW settles the rest.
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (*state == 0) {
    *state = GetTickCount() * 2654435761u ^ GetCurrentProcessId() * 40503u;
  }
  std::string leaf = std::string(".") + program + "-";
  for (int i = 0; i < 6; ++i) {
    *state = *state * 1103515245u + 12345u;
    leaf += kLetters[(*state >> 16) % (sizeof kLetters - 1)];
  }
  return leaf + suffix;
}

OutputFile::~OutputFile() {
  Discard();
  if (folder_ != nullptr && own_folder_) CloseResultFolder(folder_);
}

bool OutputFile::OpenInFolder(HANDLE folder, const char* leaf, const char* name,
                              std::string* failure) {
  name_ = name;
  folder_ = folder;
  own_folder_ = false;
  leaf_ = leaf;
  const Made made = CreateTemporary(nullptr, failure);
  if (made == Made::kDirectly) {
    *failure = SystemFailure("cannot create", name, GetLastError());
  }
  return made == Made::kDone;
}

bool OutputFile::Open(const char* name, std::string* failure) {
  name_ = name;
  const FileKind kind = KindOfName(name);
  if (kind == FileKind::kPipe) {
    *failure = Format(
        "'%s' is a pipe or socket; a file that can be "
        "positioned is needed",
        name);
    return false;
  }
  if (kind == FileKind::kDisk || kind == FileKind::kCharacterDevice) {
    handle_ = OpenForWriting(name, GENERIC_WRITE);
    if (handle_ == nullptr) {
      *failure = SystemFailure("cannot open", name, GetLastError());
      return false;
    }
    way_ = Way::kDevice;
    kind_ = KindOfFile(handle_);
    if (kind_ == FileKind::kDisk && !QueryDiskLength(handle_, &disk_length_)) {
      *failure = SystemFailure("cannot determine the size of device", name,
                               GetLastError());
      return false;
    }
    return true;
  }
  if (kind == FileKind::kOther) {
    // A folder, for one: refused by the open, as before.
    return OpenDirectly(true, failure);
  }
  // The folder of the file that the name reaches: links followed, a loop
  // or a name that no file can have refused before any work.
  folder_ = OpenResultFolder(name, &leaf_);
  if (folder_ == nullptr) {
    *failure = SystemFailure("cannot create", name, GetLastError());
    return false;
  }
  if (kind == FileKind::kRegular) {
    // A file that cannot be written is refused as before, although a rename
    // would replace it: it is protected for a reason.
    HANDLE check = OpenForWriting(name, GENERIC_READ | GENERIC_WRITE);
    if (check == nullptr) check = OpenForWriting(name, GENERIC_WRITE);
    if (check == nullptr) {
      *failure = SystemFailure("cannot create", name, GetLastError());
      return false;
    }
    // The name that the rename will replace must be this very file (not,
    // say, what a link to a deleted file still shows as its name).
    if (!FolderNameIsOpenFile(folder_, leaf_.c_str(), check)) {
      CloseHandle(check);
      *failure = Format(
          "'%s' changed while it was being opened, or has no name of its "
          "own; not replacing it",
          name);
      return false;
    }
    const Made made = CreateTemporary(check, failure);
    CloseHandle(check);
    if (made == Made::kDone) return true;
    if (made == Made::kFailed) return false;
    return OpenDirectly(true, failure);
  }
  const Made made = CreateTemporary(nullptr, failure);
  if (made == Made::kDone) return true;
  if (made == Made::kFailed) return false;
  // Refused by the folder too, in all likelihood; its message then.
  return OpenDirectly(false, failure);
}

OutputFile::Made OutputFile::CreateTemporary(HANDLE model,
                                             std::string* failure) {
  std::string leaf;
  const HANDLE handle = CreateUnderTemporaryName(
      owner_.program, ".tmp", &leaf, [this](const char* name) {
        return CreateFileInFolder(folder_, name, GENERIC_WRITE, CREATE_NEW);
      });
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (FolderTakesNoNewFile(error)) return Made::kDirectly;
    *failure = SystemFailure("cannot create", name_, error);
    return Made::kFailed;
  }
  if (model != nullptr) {
    // The replacement must be the old file's: the same owner (or else the
    // old file is written directly, as a rename could not have it change
    // hands), and never wider access.
    const bool same_owner = GiveSameOwner(model, handle);
    const DWORD error = same_owner ? NO_ERROR : GetLastError();
    const bool same_rights = same_owner && CopyAccessRights(model, handle);
    if (!same_rights) {
      const DWORD reason = same_owner ? GetLastError() : error;
      CloseHandle(handle);
      DeleteFileInFolder(folder_, leaf.c_str());
      if (!same_owner) return Made::kDirectly;
      *failure =
          Format("cannot give the permissions of '%s' to its new file: %s",
                 name_, DescribeSystemError(reason).c_str());
      return Made::kFailed;
    }
  }
  temporary_leaf_ = leaf;
  handle_ = handle;
  way_ = Way::kReplace;
  kind_ = FileKind::kRegular;
  owner_.NoteRemoval(folder_, temporary_leaf_.c_str(), handle_);
  return Made::kDone;
}

bool OutputFile::OpenDirectly(bool existed, std::string* failure) {
  // An existing file is opened as it is, then emptied: the same result as
  // creating it anew, where creating is not allowed.
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (folder_ == nullptr) {
    handle = CreateFileA(name_, GENERIC_WRITE, kShareAll, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  } else {
    handle = CreateFileInFolder(folder_, leaf_.c_str(), GENERIC_WRITE,
                                existed ? OPEN_EXISTING : CREATE_ALWAYS);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    *failure = SystemFailure("cannot create", name_, GetLastError());
    return false;
  }
  handle_ = handle;
  kind_ = KindOfFile(handle_);
  way_ = existed ? Way::kExisting : Way::kCreated;
  if (way_ == Way::kExisting && kind_ == FileKind::kRegular) {
    if (!SetLength(0)) {
      *failure = SystemFailure("cannot create", name_, GetLastError());
      return false;
    }
    interrupt_line_ =
        EscapeControls(Format("%s: interrupted; '%s' is incomplete",
                              owner_.program, name_)) +
        "\n";
    owner_.NoteMessage(interrupt_line_.c_str());
  }
  if (way_ == Way::kCreated && kind_ == FileKind::kRegular) {
    owner_.NoteRemoval(folder_, leaf_.c_str(), handle_);
  }
  return true;
}

bool OutputFile::SetLength(uint64_t length) {
  if (kind_ != FileKind::kRegular) return true;
  return MoveFilePosition(handle_, static_cast<int64_t>(length), FILE_BEGIN) &&
         SetEndOfFile(handle_);
}

bool OutputFile::Reserve(uint64_t length, bool sparse) {
  if (kind_ != FileKind::kRegular) return true;
  // Without it, Windows fills what is passed over with zeros on the disk.
  DWORD returned = 0;
  if (sparse) {
    DeviceIoControl(handle_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                    &returned, nullptr);
  }
  return SetLength(length) && MoveFilePosition(handle_, 0, FILE_BEGIN);
}

bool OutputFile::ReserveRange(uint64_t offset, uint64_t length) {
  if (kind_ != FileKind::kRegular) return true;
  if (ReserveZeros(handle_, offset, length)) return true;
  // The blocks that were taken are given back with the old length.
  const DWORD error = GetLastError();
  SetLength(0);
  SetLastError(error);
  return false;
}

bool OutputFile::Commit(std::string* failure) {
  // Written through before the rename: after a power cut the final name
  // holds the old file or the whole new one.
  if (way_ != Way::kNone && kind_ != FileKind::kCharacterDevice &&
      !FlushFileBuffers(handle_)) {
    *failure = SystemFailure("cannot write", name_, GetLastError());
    Discard();
    return false;
  }
  owner_.NoteRemoval(nullptr, nullptr, nullptr);
  const char* const made = MadeHere();
  const HANDLE handle = handle_;
  handle_ = nullptr;
  // Some file systems report a failed write only at the close.
  if (!CloseHandle(handle)) {
    *failure = SystemFailure("cannot write", name_, GetLastError());
    if (made != nullptr) DeleteFileInFolder(folder_, made);
    way_ = Way::kNone;
    return false;
  }
  if (way_ == Way::kReplace &&
      !ReplaceInFolder(folder_, temporary_leaf_.c_str(), leaf_.c_str())) {
    *failure = SystemFailure("cannot replace", name_, GetLastError());
    DeleteFileInFolder(folder_, temporary_leaf_.c_str());
    way_ = Way::kNone;
    return false;
  }
  const bool named_here = way_ == Way::kReplace || way_ == Way::kCreated;
  way_ = Way::kNone;
  owner_.NoteMessage(nullptr);
  // The new name on the disk too, or a power cut could bring back the old
  // file.
  if (named_here && !FlushFolder(folder_)) {
    *failure =
        SystemFailure("cannot write the folder of", name_, GetLastError());
    return false;
  }
  return true;
}

bool OutputFile::Discard() {
  if (way_ == Way::kNone) return false;
  owner_.NoteRemoval(nullptr, nullptr, nullptr);
  const char* const made = MadeHere();
  const Way way = way_;
  way_ = Way::kNone;
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
  if (made != nullptr) DeleteFileInFolder(folder_, made);
  if (way == Way::kExisting) owner_.NoteMessage(nullptr);
  return way == Way::kExisting && kind_ == FileKind::kRegular;
}

const char* OutputFile::MadeHere() const {
  const char* const made = way_ == Way::kReplace   ? temporary_leaf_.c_str()
                           : way_ == Way::kCreated ? leaf_.c_str()
                                                   : nullptr;
  // Only a regular file that this run made, and only while its name still
  // stands for it: not a link, a device or a file put there since.
  if (made == nullptr || handle_ == nullptr || folder_ == nullptr ||
      kind_ != FileKind::kRegular ||
      !FolderNameIsOpenFile(folder_, made, handle_)) {
    return nullptr;
  }
  return made;
}

bool ReserveZeros(HANDLE file, uint64_t offset, uint64_t length) {
  if (ReserveFileRange(file, offset, length)) return true;
  return GetLastError() == ERROR_NOT_SUPPORTED &&
         WriteZeros(file, offset, length);
}

bool ReserveInPlace(HANDLE file, uint64_t known_length, uint64_t length) {
  uint64_t old_length = 0;
  if (length <= known_length || !IsRegularFile(file)) return true;
  if (!QueryFileLength(file, &old_length)) return false;
  if (!ReserveFileLength(file, old_length, length)) {
    if (GetLastError() != ERROR_NOT_SUPPORTED) return false;
    // Behind the end, new bytes: written as zeros, which takes their space.
    if (!WriteZeros(file, old_length, length - old_length)) {
      const DWORD error = GetLastError();
      if (MoveFilePosition(file, static_cast<int64_t>(old_length),
                           FILE_BEGIN)) {
        SetEndOfFile(file);
      }
      SetLastError(error);
      return false;
    }
  }
  return MoveFilePosition(file, 0, FILE_BEGIN);
}
