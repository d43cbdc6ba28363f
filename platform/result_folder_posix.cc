// result_folder.h on POSIX: the *at calls on an open folder descriptor.

#include "platform/result_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "platform/posix_handle.h"

namespace {

BOOL Fail(int error) {
  SetLastError(static_cast<DWORD>(error));
  return FALSE;
}

// As many links as the system follows in one path.
constexpr int kMostLinks = 40;

// The folder part of a path ("." for a bare name) and the last component.
void Split(const std::string& path, std::string* folder, std::string* leaf) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *leaf = path;
    return;
  }
  *folder = slash == 0 ? "/" : path.substr(0, slash);
  *leaf = path.substr(slash + 1);
}

}  // namespace

HANDLE OpenResultFolder(LPCSTR name, std::string* leaf) {
  if (name == nullptr || name[0] == '\0') {
    Fail(ENOENT);
    return nullptr;
  }
  // Paths stay as relative as they were given: an absolute one could be
  // longer than the system takes.
  std::string path = name;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        Fail(errno);  // too long, not a folder on the way, a loop there
        return nullptr;
      }
      break;  // a new file; its folder must exist
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMostLinks) {
      Fail(ELOOP);
      return nullptr;
    }
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      Fail(n < 0 ? errno : EAGAIN);  // EAGAIN: it changed as it was read
      return nullptr;
    }
    const std::string to(target.data(), static_cast<size_t>(n));
    if (to.empty()) {
      Fail(ENOENT);
      return nullptr;
    }
    if (to[0] == '/') {
      path = to;
    } else {
      std::string folder;
      std::string ignored;
      Split(path, &folder, &ignored);
      path = folder + "/" + to;
    }
  }
  std::string folder;
  Split(path, &folder, leaf);
  if (leaf->empty() || *leaf == "." || *leaf == "..") {
    Fail(EISDIR);
    return nullptr;
  }
  if (leaf->size() > NAME_MAX) {
    Fail(ENAMETOOLONG);
    return nullptr;
  }
  // Readable, so that it can be flushed; a folder that may be searched but
  // not read still takes names.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  return HandleFromFd(fd);
}

void CloseResultFolder(HANDLE folder) {
  const int fd = FdFromHandle(folder);
  if (fd >= 0) close(fd);
}

HANDLE CreateFileInFolder(HANDLE folder, LPCSTR leaf, DWORD desired_access,
                          DWORD creation_disposition) {
  int flags = 0;
  if (!OpenFlagsFor(desired_access, creation_disposition, &flags)) {
    Fail(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  int fd;
  do {
    fd = openat(FdFromHandle(folder), leaf, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail(errno);
    return INVALID_HANDLE_VALUE;
  }
  return HandleFromFd(fd);
}

BOOL ReplaceInFolder(HANDLE folder, LPCSTR from, LPCSTR to) {
  const int fd = FdFromHandle(folder);
  if (renameat(fd, from, fd, to) != 0) return Fail(errno);
  return TRUE;
}

BOOL DeleteFileInFolder(HANDLE folder, LPCSTR leaf) {
  if (unlinkat(FdFromHandle(folder), leaf, 0) != 0) return Fail(errno);
  return TRUE;
}

BOOL FolderNameIsOpenFile(HANDLE folder, LPCSTR leaf, HANDLE handle) {
  struct stat named {};
  struct stat open {};
  if (fstatat(FdFromHandle(folder), leaf, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(FdFromHandle(handle), &open) != 0) {
    return FALSE;
  }
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

BOOL FlushFolder(HANDLE folder) {
  const int fd = FdFromHandle(folder);
  if (fsync(fd) == 0) return TRUE;
  // EBADF: a folder opened only to be searched; EINVAL, EROFS: nothing to
  // write through.
  if (errno == EBADF || errno == EINVAL || errno == EROFS) return TRUE;
  return Fail(errno);
}

void QueryLastingFileId(HANDLE file, uint64_t* volume, uint64_t* index) {
  *volume = 0;
  *index = 0;
  const int fd = FdFromHandle(file);
  struct stat st {};
  struct statfs fs {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fstatfs(fd, &fs) != 0) {
    return;
  }
  // FAT's and exFAT's inode numbers are made up when a file is first
  // looked at; a FUSE file system's are its server's choice.
  constexpr unsigned long kMadeUpNumbers[] = {0x4d44, 0x2011bab0, 0x65735546};
  for (const unsigned long magic : kMadeUpNumbers) {
    if (static_cast<unsigned long>(fs.f_type) == magic) return;
  }
  *index = static_cast<uint64_t>(st.st_ino);
}

BOOL GiveSameOwner(HANDLE from, HANDLE to) {
  struct stat model {};
  if (fstat(FdFromHandle(from), &model) != 0) return Fail(errno);
  struct stat now {};
  if (fstat(FdFromHandle(to), &now) != 0) return Fail(errno);
  if (now.st_uid == model.st_uid && now.st_gid == model.st_gid) return TRUE;
  if (fchown(FdFromHandle(to), model.st_uid, model.st_gid) != 0) {
    return Fail(errno);
  }
  return TRUE;
}

BOOL CopyAccessRights(HANDLE from, HANDLE to) {
  const int source = FdFromHandle(from);
  const int target = FdFromHandle(to);
  struct stat model {};
  if (fstat(source, &model) != 0) return Fail(errno);
  // After the owner: a change of owner may clear the set-id bits.
  if (fchmod(target, model.st_mode & 07777) != 0) return Fail(errno);
  // The access list is the attribute system.posix_acl_access; it and the
  // permission bits agree, as they did on the old file.
  ssize_t size = flistxattr(source, nullptr, 0);
  if (size < 0) {
    return errno == ENOTSUP ? TRUE : Fail(errno);
  }
  std::vector<char> names(static_cast<size_t>(size) + 1);
  size = flistxattr(source, names.data(), names.size());
  if (size < 0) return Fail(errno);
  std::vector<char> value;
  for (ssize_t at = 0; at < size;) {
    const char* const attribute = names.data() + at;
    at += static_cast<ssize_t>(strlen(attribute)) + 1;
    const ssize_t length = fgetxattr(source, attribute, nullptr, 0);
    if (length < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return Fail(errno);
    }
    value.resize(static_cast<size_t>(length) + 1);
    const ssize_t got =
        fgetxattr(source, attribute, value.data(), value.size());
    if (got < 0) return Fail(errno);
    if (fsetxattr(target, attribute, value.data(), static_cast<size_t>(got),
                  0) != 0) {
      return Fail(errno);
    }
  }
  return TRUE;
}

namespace {

// fallocate's refusals that say the file system cannot reserve.
bool CannotReserve(int error) { return error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

BOOL ReserveFileLength(HANDLE file, uint64_t old_length, uint64_t length) {
  const int fd = FdFromHandle(file);
  if (length <= old_length) return TRUE;
  const int result = Fallocate(fd, 0, old_length, length - old_length);
  if (result == 0) return TRUE;
  if (CannotReserve(result)) return Fail(ERROR_NOT_SUPPORTED);
  // The blocks that were taken are given back with the old length.
  while (ftruncate(fd, static_cast<off_t>(old_length)) != 0 && errno == EINTR) {
  }
  return Fail(result);
}

BOOL ReserveFileRange(HANDLE file, uint64_t offset, uint64_t length) {
  if (length == 0) return TRUE;
  const int result =
      Fallocate(FdFromHandle(file), FALLOC_FL_KEEP_SIZE, offset, length);
  if (result == 0) return TRUE;
  return Fail(CannotReserve(result) ? ERROR_NOT_SUPPORTED : result);
}

void OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Input only for writing, output and error only for reading: a use of
    // a closed stream still fails.
    const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}
