/*
 * Opens an output so that, where possible, the old file stays whole until the new one is complete.
 * Open prefers a temporary file in the target's folder, which Commit renames over the target;
 * devices, and targets where no temporary can be made, are written directly. way_ records which of
 * these was chosen and steers Commit and Discard, one of which ends the work. While a file made
 * here is unfinished, it is registered for removal on an interrupt.
 */
#include "patchlib/output_file.h"

#include <vector>

#include "patchlib/interrupt.h"
#include "patchlib/report.h"

namespace {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The folder part of a path, separator included; empty for a bare name.
std::string FolderOf(const std::string& path) {
  // The separator is kept so that a file name can be appended directly: "out/a.bin" gives "out/",
  // and "a.bin" gives an empty folder.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path of the file open through `handle`, links resolved; empty when
// the system cannot tell.
std::string FinalPath(HANDLE handle) {
  std::vector<char> path(1024);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleA(
        handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return std::string();
    // On success the length leaves out the terminating null; if the buffer is too short, it is the
    // size needed. The path can change between calls, hence the few attempts.
    if (length < path.size()) return std::string(path.data(), length);
    path.resize(length + 1);
  }
  return std::string();
}

HANDLE OpenForWriting(const char* name, DWORD access) {
  const HANDLE handle =
      CreateFileA(name, access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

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
  if (kind == FileKind::kRegular) {
    // A file that cannot be written is refused as before, although a rename
    // would replace it: it is protected for a reason.
    HANDLE check = OpenForWriting(name, GENERIC_READ | GENERIC_WRITE);
    // A template handle for CreateFileA needs read access, so a file that can only be written is
    // replaced without serving as the model.
    const bool readable = check != nullptr;
    if (check == nullptr) check = OpenForWriting(name, GENERIC_WRITE);
    if (check == nullptr) {
      *failure = SystemFailure("cannot create", name, GetLastError());
      return false;
    }
    final_path_ = FinalPath(check);
    const bool replaced =
        !final_path_.empty() &&
        CreateTemporary(FolderOf(final_path_), readable ? check : nullptr);
    CloseHandle(check);
    if (replaced) return true;
    // Without a temporary the old file is emptied at once, and Discard cannot bring it back.
    return OpenDirectly(CREATE_ALWAYS, failure);
  }
  if (kind == FileKind::kMissing) {
    final_path_ = name;
    if (CreateTemporary(FolderOf(final_path_), nullptr)) return true;
  }
  // When the folder is missing or refuses new files, this attempt yields the error for the name
  // the user gave.
  return OpenDirectly(CREATE_ALWAYS, failure);
}

bool OutputFile::CreateTemporary(const std::string& folder, HANDLE model) {
  // Unique enough across processes and runs; CREATE_NEW settles the rest.
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint32_t seed = GetTickCount() * 2654435761u ^ GetCurrentProcessId() * 40503u;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = folder + "." + ProgramName() + "-";
    for (int i = 0; i < 6; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short cycles, so the letter is picked from
      // bit 16 up.
      path += kLetters[(seed >> 16) % (sizeof kLetters - 1)];
    }
    path += ".tmp";
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll,
                                      nullptr, CREATE_NEW, 0, model);
    if (handle != INVALID_HANDLE_VALUE) {
      temporary_path_ = path;
      handle_ = handle;
      way_ = Way::kReplace;
      kind_ = FileKind::kRegular;
      SetInterruptRemoval(temporary_path_.c_str(), handle_);
      return true;
    }
    // Only a name already taken is worth another attempt; other errors would come back with each
    // new name.
    if (GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

bool OutputFile::OpenDirectly(DWORD disposition, std::string* failure) {
  // Asked before the open, because CREATE_ALWAYS makes the name exist either way.
  const bool existed = KindOfName(name_) != FileKind::kMissing;
  const HANDLE handle = CreateFileA(name_, GENERIC_WRITE, kShareAll, nullptr,
                                    disposition, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *failure = SystemFailure("cannot create", name_, GetLastError());
    return false;
  }
  handle_ = handle;
  kind_ = KindOfFile(handle_);
  way_ = existed ? Way::kExisting : Way::kCreated;
  if (way_ == Way::kCreated && kind_ == FileKind::kRegular) {
    SetInterruptRemoval(name_, handle_);
  }
  return true;
}

bool OutputFile::SetLength(uint64_t length) {
  if (kind_ != FileKind::kRegular) return true;
  // The handle is left at `length`, so a writer that starts elsewhere has to seek first.
  return MoveFilePosition(handle_, static_cast<int64_t>(length), FILE_BEGIN) &&
         SetEndOfFile(handle_);
}

bool OutputFile::Commit(std::string* failure) {
  // Written through before the rename: after a power cut the final name
  // holds the old file or the whole new one.
  if ((way_ == Way::kReplace || kind_ == FileKind::kDisk) &&
      !FlushFileBuffers(handle_)) {
    *failure = SystemFailure("cannot write", name_, GetLastError());
    Discard();
    return false;
  }
  // Withdrawn while the handle is still open, since the registration refers to it.
  SetInterruptRemoval(nullptr, nullptr);
  // Has to be found before the close: MadeHere compares the name with the open handle.
  const char* const made = MadeHere();
  const HANDLE handle = handle_;
  handle_ = nullptr;
  // Some file systems report a failed write only at the close.
  if (!CloseHandle(handle)) {
    *failure = SystemFailure("cannot write", name_, GetLastError());
    if (made != nullptr) DeleteFileA(made);
    way_ = Way::kNone;
    return false;
  }
  // The other ways wrote under the final name already and have nothing to rename.
  if (way_ == Way::kReplace &&
      !MoveFileExA(temporary_path_.c_str(), final_path_.c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    *failure = SystemFailure("cannot replace", name_, GetLastError());
    DeleteFileA(temporary_path_.c_str());
    way_ = Way::kNone;
    return false;
  }
  way_ = Way::kNone;
  return true;
}

// True means that a regular file which existed before was opened directly: its old content is gone
// and what was written remains. A second call, or one after Commit, does nothing and returns
// false.
bool OutputFile::Discard() {
  if (way_ == Way::kNone) return false;
  SetInterruptRemoval(nullptr, nullptr);
  // Taken before way_ and handle_ are cleared, as MadeHere reads both; the deletion waits until
  // the handle is closed.
  const char* const made = MadeHere();
  const Way way = way_;
  way_ = Way::kNone;
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
  if (made != nullptr) DeleteFileA(made);
  return way == Way::kExisting && kind_ == FileKind::kRegular;
}

const char* OutputFile::MadeHere() const {
  const char* const made = way_ == Way::kReplace   ? temporary_path_.c_str()
                           : way_ == Way::kCreated ? name_
                                                   : nullptr;
  // Only a regular file that this run made, and only while its name still
  // stands for it: not a link, a device or a file put there since.
  if (made == nullptr || handle_ == nullptr || kind_ != FileKind::kRegular ||
      !NameIsOpenFile(made, handle_)) {
    return nullptr;
  }
  return made;
}
