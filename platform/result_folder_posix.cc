// result_folder.h on POSIX: the *at calls on an open folder descriptor.

#include "platform/result_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/loop.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

namespace {

// A device number as major:minor, the form of /proc/self/mountinfo and
// /sys/dev/block.
std::string DeviceNumber(dev_t device) {
  char text[32];
  snprintf(text, sizeof text, "%u:%u", major(device), minor(device));
  return text;
}

// The names in a folder, "." and ".." left out; none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* const dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The first line of a small file, without its line end; empty when it
// cannot be read.
std::string FirstLine(const std::string& path) {
  std::string line;
  FILE* const file = fopen(path.c_str(), "re");
  if (file == nullptr) return line;
  char buffer[PATH_MAX + 32];
  if (fgets(buffer, sizeof buffer, file) != nullptr) line = buffer;
  fclose(file);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A field of /proc/self/mountinfo, its \ooo escapes (space, tab, line end,
// backslash) undone.
std::string Unescape(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
        field[i + 1] <= '3') {
      text +=
          static_cast<char>((field[i + 1] - '0') * 64 +
                            (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Where this process sees file systems of the device `number` (major:minor)
// mounted, joined with " and "; empty when nowhere.
std::string MountPoints(const std::string& number) {
  std::string points;
  FILE* const file = fopen("/proc/self/mountinfo", "re");
  if (file == nullptr) return points;
  char* line = nullptr;
  size_t size = 0;
  while (getline(&line, &size, file) > 0) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
    char device[64];
    char point[PATH_MAX * 4 + 1];
    if (sscanf(line, "%*s %*s %63s %*s %4096s", device, point) != 2 ||
        number != device) {
      continue;
    }
    if (!points.empty()) points += " and ";
    points += Unescape(point);
  }
  free(line);
  fclose(file);
  return points;
}

// What stands on the block device `number` through the system's own
// records, each in a few words: file systems mounted from it ("mounted on
// /mnt"), devices built on it such as device mapper or RAID ("in use by
// /dev/dm-0"), a disk's mounted partitions ("partition /dev/sda1 mounted on
// /boot"). None when nothing is recorded.
std::vector<std::string> BlockDeviceUses(const std::string& number) {
  std::vector<std::string> uses;
  const std::string points = MountPoints(number);
  if (!points.empty()) uses.push_back("mounted on " + points);
  const std::string sys = "/sys/dev/block/" + number;
  std::string holders;
  for (const std::string& holder : FolderEntries(sys + "/holders")) {
    holders += (holders.empty() ? "" : ", ") + ("/dev/" + holder);
  }
  if (!holders.empty()) uses.push_back("in use by " + holders);
  for (const std::string& entry : FolderEntries(sys)) {
    const std::string part = sys + "/" + entry;
    if (FirstLine(part + "/partition").empty()) continue;
    const std::string part_points = MountPoints(FirstLine(part + "/dev"));
    if (part_points.empty()) continue;
    uses.push_back("partition /dev/" + entry + " mounted on " + part_points);
  }
  return uses;
}

std::string Joined(const std::vector<std::string>& phrases) {
  std::string text;
  for (const std::string& phrase : phrases) {
    text += (text.empty() ? "" : ", ") + phrase;
  }
  return text;
}

// The loop devices whose backing file is the file `st` describes, by name.
std::vector<std::string> LoopDevicesOf(const struct stat& st) {
  std::vector<std::string> loops;
  std::vector<std::string> names = FolderEntries("/sys/block");
  if (names.empty()) names = FolderEntries("/dev");
  for (const std::string& name : names) {
    if (name.compare(0, 4, "loop") != 0 || name.size() == 4 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    const std::string device = "/dev/" + name;
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    bool backs = false;
    if (fd >= 0) {
      loop_info64 info{};
      backs = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
              info.lo_inode == static_cast<uint64_t>(st.st_ino) &&
              major(info.lo_device) == major(st.st_dev) &&
              minor(info.lo_device) == minor(st.st_dev);
      close(fd);
    } else {
      // No node to ask: the path the device was given, where it still
      // leads to a file.
      struct stat backing {};
      const std::string path =
          FirstLine("/sys/block/" + name + "/loop/backing_file");
      backs = !path.empty() && stat(path.c_str(), &backing) == 0 &&
              backing.st_dev == st.st_dev && backing.st_ino == st.st_ino;
    }
    if (backs) loops.push_back(device);
  }
  return loops;
}

}  // namespace

BOOL DescribeUse(HANDLE file, std::string* use) {
  const int fd = FdFromHandle(file);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return FALSE;
  use->clear();
  if (S_ISREG(st.st_mode)) {
    for (const std::string& loop : LoopDevicesOf(st)) {
      struct stat device {};
      std::vector<std::string> its_uses;
      if (stat(loop.c_str(), &device) == 0 && S_ISBLK(device.st_mode)) {
        its_uses = BlockDeviceUses(DeviceNumber(device.st_rdev));
      }
      *use += (use->empty() ? "is attached to " : " and ") + loop;
      if (!its_uses.empty()) *use += " (" + Joined(its_uses) + ")";
    }
    return !use->empty();
  }
  if (!S_ISBLK(st.st_mode)) return FALSE;
  std::vector<std::string> uses = BlockDeviceUses(DeviceNumber(st.st_rdev));
  if (!uses.empty()) {
    // "partition ... mounted on" reads as what the disk has.
    *use = (uses.front().compare(0, 10, "partition ") == 0 ? "has " : "is ") +
           Joined(uses);
    return TRUE;
  }
  // A claim that leaves no record to read: an exclusive open fails while
  // the kernel or another program holds the device.
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int exclusive = open(self, O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (exclusive >= 0) {
    close(exclusive);
    return FALSE;
  }
  if (errno != EBUSY) return FALSE;
  *use = "is in use (held open exclusively by the system or a program)";
  return TRUE;
}
