// result_folder.h on Windows: a folder is kept as its path, with its
// separator; names in it are joined to it.

#include "platform/result_folder.h"

#include <string>
#include <vector>

namespace {

const std::string& PathOf(HANDLE folder) {
  return *static_cast<std::string*>(folder);
}

std::string Join(HANDLE folder, LPCSTR leaf) { return PathOf(folder) + leaf; }

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

HANDLE OpenResultFolder(LPCSTR name, std::string* leaf) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  std::string path = name;
  // An existing file is reached through any links to it: its final path.
  const HANDLE existing =
      CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    std::vector<char> final_path(1024);
    DWORD length = GetFinalPathNameByHandleA(
        existing, final_path.data(), static_cast<DWORD>(final_path.size()), 0);
    if (length >= final_path.size()) {
      final_path.resize(length + 1);
      length =
          GetFinalPathNameByHandleA(existing, final_path.data(),
                                    static_cast<DWORD>(final_path.size()), 0);
    }
    CloseHandle(existing);
    if (length != 0 && length < final_path.size()) {
      path.assign(final_path.data(), length);
    }
  }
  const size_t separator = path.find_last_of("/\\:");
  *leaf = separator == std::string::npos ? path : path.substr(separator + 1);
  if (leaf->empty() || *leaf == "." || *leaf == "..") {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // A name has at most 255 UTF-16 units: a longer one is refused before
  // any work, not at the rename.
  const int units =
      MultiByteToWideChar(CP_ACP, 0, leaf->c_str(), -1, nullptr, 0);
  if (units == 0 || units - 1 > 255) {
    SetLastError(units == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  const std::string folder = separator == std::string::npos
                                 ? std::string()
                                 : path.substr(0, separator + 1);
  const DWORD attributes =
      GetFileAttributesA(folder.empty() ? "." : folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return nullptr;
  }
  return new std::string(folder);
}

void CloseResultFolder(HANDLE folder) {
  delete static_cast<std::string*>(folder);
}

HANDLE CreateFileInFolder(HANDLE folder, LPCSTR leaf, DWORD desired_access,
                          DWORD creation_disposition) {
  return CreateFileA(Join(folder, leaf).c_str(), desired_access, kShareAll,
                     nullptr, creation_disposition, 0, nullptr);
}

BOOL ReplaceInFolder(HANDLE folder, LPCSTR from, LPCSTR to) {
  // Write-through: the rename is on the disk when the call returns.
  return MoveFileExA(Join(folder, from).c_str(), Join(folder, to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

BOOL DeleteFileInFolder(HANDLE folder, LPCSTR leaf) {
  return DeleteFileA(Join(folder, leaf).c_str());
}

BOOL FolderNameIsOpenFile(HANDLE folder, LPCSTR leaf, HANDLE handle) {
  const HANDLE other = CreateFileA(Join(folder, leaf).c_str(), 0, kShareAll,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (other == INVALID_HANDLE_VALUE) return FALSE;
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  const bool same = GetFileInformationByHandle(other, &a) &&
                    GetFileInformationByHandle(handle, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(other);
  return same ? TRUE : FALSE;
}

// The rename itself is written through (ReplaceInFolder).
BOOL FlushFolder(HANDLE /*folder*/) { return TRUE; }

void QueryLastingFileId(HANDLE file, uint64_t* volume, uint64_t* index) {
  *volume = 0;
  *index = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return;
  }
  // Only NTFS and ReFS keep a file's index for good; FAT and exFAT make
  // one up from where the file lies, and a disk has none.
  wchar_t system_name[MAX_PATH + 1] = L"";
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr,
                                     nullptr, system_name, MAX_PATH + 1) ||
      (lstrcmpiW(system_name, L"NTFS") != 0 &&
       lstrcmpiW(system_name, L"ReFS") != 0)) {
    return;
  }
  *volume = info.dwVolumeSerialNumber;
  *index =
      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The new file's owner is the user, who may write the old one, and its
// access list comes from the folder, as the old file's did.
BOOL GiveSameOwner(HANDLE /*from*/, HANDLE /*to*/) { return TRUE; }
BOOL CopyAccessRights(HANDLE /*from*/, HANDLE /*to*/) { return TRUE; }

namespace {

// A sparse file takes space only where it is written; any other file has
// space for its whole length.
bool IsSparse(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  return !GetFileInformationByHandle(file, &info) ||
         (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

}  // namespace

BOOL ReserveFileLength(HANDLE file, uint64_t old_length, uint64_t length) {
  if (length <= old_length) return TRUE;
  // Lengthening a sparse file adds a hole, which reserves nothing.
  if (IsSparse(file)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(length);
  if (SetFilePointerEx(file, position, nullptr, FILE_BEGIN) &&
      SetEndOfFile(file)) {
    return TRUE;
  }
  const DWORD error = GetLastError();
  position.QuadPart = static_cast<LONGLONG>(old_length);
  if (SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) SetEndOfFile(file);
  SetLastError(error);
  return FALSE;
}

// Windows reserves no range of a sparse file ahead of writing it; a file
// that is not sparse has its space already.
BOOL ReserveFileRange(HANDLE file, uint64_t, uint64_t length) {
  if (length == 0 || !IsSparse(file)) return TRUE;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// A closed standard handle is null here and takes no file's place.
void OpenClosedStandardStreams() {}

// Windows itself keeps an attached virtual disk's file from being opened
// for writing, and a mounted volume's sectors from being written: the open
// or the first write fails with the system's reason, so there is nothing
// to look up here.
BOOL DescribeUse(HANDLE, std::string*) { return FALSE; }
