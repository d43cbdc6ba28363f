// The Win32 calls of win32_api.h on POSIX, on top of file descriptors.

#include "platform/win32_api.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix_handle.h"

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

namespace {

// Per thread, as Win32's own: a call in one thread does not change what
// another is about to read.
thread_local DWORD g_last_error = NO_ERROR;

BOOL Fail(int error) {
  g_last_error = static_cast<DWORD>(error);
  return FALSE;
}

// The signal being handled, if any: ExitProcess from a routine then ends
// the process by that signal, as its console event does on Windows, and
// WriteFile waits for a pipe's room only so long.
volatile sig_atomic_t g_handled_signal = 0;

// How long a write from a signal's routine waits for a reader to take
// bytes: a reader that has stopped must not hold the process.
constexpr int kHandlerWriteWaitMs = 1000;

// Whether `fd` can take bytes now, or within the wait where a signal's
// routine writes; outside one, a write may wait as long as it takes.
bool RoomToWrite(int fd) {
  if (g_handled_signal == 0) return true;
  pollfd ready{};
  ready.fd = fd;
  ready.events = POLLOUT;
  int result;
  do {
    result = poll(&ready, 1, kHandlerWriteWaitMs);
  } while (result < 0 && errno == EINTR);
  return result != 0;  // an error is left to the write
}

// Largest piece handed to one read() or write(): below SSIZE_MAX on 32 bits.
constexpr DWORD kMaxTransfer = 1u << 30;

constexpr uint64_t kMaxPosition = (static_cast<uint64_t>(1) << 63) - 1;

// Positions past what the file system allows for a file (lseek() says
// EINVAL) are still valid positions: the handle is parked there, reads
// deliver nothing and writes fail, until the next seek moves it back. A
// handle is parked by the thread that uses it (the length probe parks one
// at a time), so the parked ones are kept per thread, in a few slots that
// need no memory: a signal's routine may close a handle.
struct ParkedHandle {
  int fd;  // -1: a free slot
  uint64_t position;
};
constexpr int kParkedSlots = 8;
thread_local ParkedHandle g_parked[kParkedSlots] = {
    {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
thread_local int g_parked_count = 0;  // slots in use

bool Parked(int fd, uint64_t* position) {
  if (g_parked_count == 0) return false;
  for (const ParkedHandle& slot : g_parked) {
    if (slot.fd == fd) {
      *position = slot.position;
      return true;
    }
  }
  return false;
}

void Unpark(int fd) {
  if (g_parked_count == 0) return;
  for (ParkedHandle& slot : g_parked) {
    if (slot.fd == fd) {
      slot.fd = -1;
      --g_parked_count;
    }
  }
}

// False when every slot is taken: the seek then fails as lseek() did.
bool Park(int fd, uint64_t position) {
  ParkedHandle* free_slot = nullptr;
  for (ParkedHandle& slot : g_parked) {
    if (slot.fd == fd) {
      slot.position = position;
      return true;
    }
    if (slot.fd < 0 && free_slot == nullptr) free_slot = &slot;
  }
  if (free_slot == nullptr) return false;
  *free_slot = ParkedHandle{fd, position};
  ++g_parked_count;
  return true;
}

// A file without a name in the folder of `name`, where the file system
// can make one (O_TMPFILE); -1 with errno set otherwise.
int OpenUnnamed(const char* name, int flags) {
  const char* const slash = strrchr(name, '/');
  const std::string folder =
      slash == nullptr
          ? std::string(".")
          : std::string(name, static_cast<size_t>(slash - name) + 1);
  const int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  int fd;
  do {
    fd = open(folder.c_str(), O_TMPFILE | O_CLOEXEC | access, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD /*share_mode*/,
                   LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD creation_disposition, DWORD flags_and_attributes,
                   HANDLE template_file) {
  if (name == nullptr || name[0] == '\0') {
    g_last_error = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  int flags = 0;
  if (!OpenFlagsFor(desired_access, creation_disposition, &flags)) {
    g_last_error = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  const bool scratch = (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  int fd = scratch ? OpenUnnamed(name, flags) : -1;
  if (fd < 0 &&
      !(scratch && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    do {
      fd = open(name, flags, scratch ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && scratch) unlink(name);
  }
  if (fd < 0) {
    g_last_error = static_cast<DWORD>(errno);
    return INVALID_HANDLE_VALUE;
  }
  // A descriptor given again: what a handle closed by another thread left
  // parked here is not this one's.
  Unpark(fd);
  const int template_fd = FdFromHandle(template_file);
  struct stat model {};
  if (creation_disposition != OPEN_EXISTING && template_fd >= 0 &&
      fstat(template_fd, &model) == 0) {
    // Owner first: a change of owner may clear the set-id bits.
    if (fchown(fd, model.st_uid, model.st_gid) != 0) {
      // Only root may give a file away; the permissions still follow.
    }
    fchmod(fd, model.st_mode & 07777);
  }
  if ((flags_and_attributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return HandleFromFd(fd);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read,
              LPOVERLAPPED /*overlapped*/) {
  DWORD done = 0;
  if (read != nullptr) *read = 0;
  const int fd = FdFromHandle(file);
  if (fd < 0) return Fail(EBADF);
  uint64_t parked;
  if (Parked(fd, &parked)) return TRUE;  // nothing lies that far out
  char* out = static_cast<char*>(buffer);
  while (done < count) {
    const DWORD want =
        count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t n = ::read(fd, out + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (read != nullptr) *read = done;
      return Fail(error);
    }
    if (n == 0) break;  // end of file
    done += static_cast<DWORD>(n);
  }
  if (read != nullptr) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
               LPOVERLAPPED /*overlapped*/) {
  DWORD done = 0;
  if (written != nullptr) *written = 0;
  const int fd = FdFromHandle(file);
  if (fd < 0) return Fail(EBADF);
  uint64_t parked;
  if (Parked(fd, &parked)) return Fail(EFBIG);
  const char* in = static_cast<const char*>(buffer);
  while (done < count) {
    const DWORD want =
        count - done < kMaxTransfer ? count - done : kMaxTransfer;
    if (!RoomToWrite(fd)) {
      if (written != nullptr) *written = done;
      return Fail(EAGAIN);
    }
    const ssize_t n = ::write(fd, in + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (written != nullptr) *written = done;
      return Fail(error);
    }
    if (n == 0) {  // no progress and no error: treat as a full device
      if (written != nullptr) *written = done;
      return Fail(ENOSPC);
    }
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high,
                     DWORD move_method) {
  const int fd = FdFromHandle(file);
  if (fd < 0) {
    Fail(EBADF);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t distance;
  if (distance_high != nullptr) {
    distance = static_cast<int64_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
        static_cast<uint32_t>(distance_low));
  } else {
    distance = distance_low;
  }
  off_t position;
  if (move_method == FILE_END) {
    position = lseek(fd, static_cast<off_t>(distance), SEEK_END);
    if (position < 0) {
      Fail(errno);
      return INVALID_SET_FILE_POINTER;
    }
    Unpark(fd);
  } else if (move_method == FILE_BEGIN || move_method == FILE_CURRENT) {
    uint64_t origin = 0;
    if (move_method == FILE_CURRENT && !Parked(fd, &origin)) {
      const off_t current = lseek(fd, 0, SEEK_CUR);
      if (current < 0) {
        Fail(errno);
        return INVALID_SET_FILE_POINTER;
      }
      origin = static_cast<uint64_t>(current);
    }
    const uint64_t target = origin + static_cast<uint64_t>(distance);
    if ((distance < 0 && target > origin) ||
        (distance > 0 && target < origin) || target > kMaxPosition) {
      Fail(EINVAL);  // before the start, or past the largest position
      return INVALID_SET_FILE_POINTER;
    }
    position = lseek(fd, static_cast<off_t>(target), SEEK_SET);
    if (position < 0 && errno == EINVAL && lseek(fd, 0, SEEK_CUR) >= 0 &&
        Park(fd, target)) {
      position = static_cast<off_t>(target);
    } else if (position < 0) {
      Fail(errno);
      return INVALID_SET_FILE_POINTER;
    } else {
      Unpark(fd);
    }
  } else {
    Fail(EINVAL);
    return INVALID_SET_FILE_POINTER;
  }
  const uint64_t p = static_cast<uint64_t>(position);
  if (distance_high != nullptr) {
    *distance_high = static_cast<LONG>(static_cast<uint32_t>(p >> 32));
  }
  g_last_error = NO_ERROR;
  return static_cast<DWORD>(p);
}

BOOL SetEndOfFile(HANDLE file) {
  const int fd = FdFromHandle(file);
  if (fd < 0) return Fail(EBADF);
  uint64_t parked;
  if (Parked(fd, &parked)) return Fail(EFBIG);
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return Fail(errno);
  int result;
  do {
    result = ftruncate(fd, position);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fail(errno);
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  const int fd = FdFromHandle(object);
  if (fd < 0) return Fail(EBADF);
  Unpark(fd);
  // On Linux the descriptor is released even when close() reports EINTR.
  if (close(fd) != 0 && errno != EINTR) return Fail(errno);
  return TRUE;
}

DWORD GetLastError() { return g_last_error; }

void SetLastError(DWORD code) { g_last_error = code; }

DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

BOOL GetFileInformationByHandle(HANDLE file,
                                LPBY_HANDLE_FILE_INFORMATION info) {
  const int fd = FdFromHandle(file);
  if (fd < 0) return Fail(EBADF);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(errno);
  *info = BY_HANDLE_FILE_INFORMATION{};
  const uint64_t dev = static_cast<uint64_t>(st.st_dev);
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  info->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
  info->nFileIndexHigh = static_cast<DWORD>(ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(ino);
  info->nFileSizeHigh =
      static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.st_size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  // 100-nanosecond intervals since 1601, as Windows counts; 0 before then.
  const int64_t seconds = static_cast<int64_t>(st.st_mtim.tv_sec) + 11644473600;
  if (seconds >= 0) {
    const uint64_t intervals = static_cast<uint64_t>(seconds) * 10000000u +
                               static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100u;
    info->ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
    info->ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(intervals);
  }
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  const int fd = FdFromHandle(file);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    g_last_error = fd < 0 ? EBADF : static_cast<DWORD>(errno);
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL DeleteFileA(LPCSTR name) {
  if (unlink(name) != 0) return Fail(errno);
  return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) {
    struct stat st {};
    if (lstat(new_name, &st) == 0) return Fail(EEXIST);
  }
  if (rename(existing, new_name) != 0) return Fail(errno);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  const int fd = FdFromHandle(file);
  if (fd < 0) return Fail(EBADF);
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return Fail(errno);
  return TRUE;  // EINVAL, EROFS: nothing to write through (a device or pipe)
}

DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR path, DWORD size,
                                DWORD /*flags*/) {
  const int fd = FdFromHandle(file);
  if (fd < 0) return Fail(EBADF);
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target);
  if (n < 0) return Fail(errno);
  if (static_cast<size_t>(n) >= sizeof target) return Fail(ENAMETOOLONG);
  if (static_cast<DWORD>(n) >= size) return static_cast<DWORD>(n) + 1;
  memcpy(path, target, static_cast<size_t>(n));
  path[n] = '\0';
  return static_cast<DWORD>(n);
}

namespace {

// The data of [offset, end) as ranges, from SEEK_DATA and SEEK_HOLE; the
// file's position is put back, as a query leaves it on Windows.
BOOL QueryAllocatedRanges(int fd, uint64_t offset, uint64_t end,
                          FILE_ALLOCATED_RANGE_BUFFER* ranges, DWORD capacity,
                          LPDWORD returned) {
  const off_t saved = lseek(fd, 0, SEEK_CUR);
  if (saved < 0) return Fail(errno);
  DWORD count = 0;
  int error = 0;
  uint64_t at = offset;
  while (at < end && at <= kMaxPosition) {
    const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) error = errno;  // ENXIO: no data from here on
      break;
    }
    if (static_cast<uint64_t>(data) >= end) break;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      error = errno;
      break;
    }
    if (count == capacity) {
      error = ERROR_MORE_DATA;
      break;
    }
    const uint64_t stop =
        static_cast<uint64_t>(hole) < end ? static_cast<uint64_t>(hole) : end;
    ranges[count].FileOffset.QuadPart = data;
    ranges[count].Length.QuadPart = static_cast<int64_t>(stop - data);
    ++count;
    at = stop;
  }
  lseek(fd, saved, SEEK_SET);
  *returned = count * static_cast<DWORD>(sizeof *ranges);
  return error == 0 ? TRUE : Fail(error);
}

BOOL FreeRange(int fd, uint64_t from, uint64_t to) {
  if (to <= from) return TRUE;
  const int result = Fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               from, to - from);
  return result == 0 ? TRUE : Fail(result);
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size,
                     LPVOID out, DWORD out_size, LPDWORD returned,
                     LPOVERLAPPED /*overlapped*/) {
  if (returned != nullptr) *returned = 0;
  const int fd = FdFromHandle(device);
  if (fd < 0) return Fail(EBADF);
  if (code == FSCTL_QUERY_ALLOCATED_RANGES || code == FSCTL_SET_SPARSE ||
      code == FSCTL_SET_ZERO_DATA) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return Fail(errno);
    if (!S_ISREG(st.st_mode)) return Fail(ENOTTY);
    if (code == FSCTL_SET_SPARSE) return TRUE;
    if (code == FSCTL_SET_ZERO_DATA) {
      if (in_size < sizeof(FILE_ZERO_DATA_INFORMATION)) return Fail(EINVAL);
      const auto* range = static_cast<const FILE_ZERO_DATA_INFORMATION*>(in);
      return FreeRange(fd, static_cast<uint64_t>(range->FileOffset.QuadPart),
                       static_cast<uint64_t>(range->BeyondFinalZero.QuadPart));
    }
    if (in_size < sizeof(FILE_ALLOCATED_RANGE_BUFFER) || returned == nullptr) {
      return Fail(EINVAL);
    }
    const auto* range = static_cast<const FILE_ALLOCATED_RANGE_BUFFER*>(in);
    const uint64_t offset = static_cast<uint64_t>(range->FileOffset.QuadPart);
    const uint64_t length = static_cast<uint64_t>(range->Length.QuadPart);
    if (offset > kMaxPosition || length > kMaxPosition) return Fail(EINVAL);
    const uint64_t end =
        length > kMaxPosition - offset ? kMaxPosition + 1 : offset + length;
    auto* ranges = static_cast<FILE_ALLOCATED_RANGE_BUFFER*>(out);
    const DWORD capacity =
        out_size / static_cast<DWORD>(sizeof(FILE_ALLOCATED_RANGE_BUFFER));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= size) {
      // Space for every byte: no hole to look for, as a file that is not
      // sparse is on Windows. Spares the seeks, which some file systems
      // make slow.
      if (offset >= size || offset >= end) return TRUE;
      if (capacity == 0) return Fail(ERROR_MORE_DATA);
      ranges[0].FileOffset.QuadPart = static_cast<int64_t>(offset);
      ranges[0].Length.QuadPart =
          static_cast<int64_t>((end < size ? end : size) - offset);
      *returned = sizeof(FILE_ALLOCATED_RANGE_BUFFER);
      return TRUE;
    }
    return QueryAllocatedRanges(fd, offset, end, ranges, capacity, returned);
  }
  if (code != IOCTL_DISK_GET_LENGTH_INFO ||
      out_size < sizeof(GET_LENGTH_INFORMATION)) {
    return Fail(EINVAL);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(errno);
  if (!S_ISBLK(st.st_mode)) return Fail(ENOTTY);
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    if (errno != EBADF) return Fail(errno);
    // A query-only handle (O_PATH) takes no ioctl: ask through a reading one.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int reader = open(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (reader < 0) return Fail(errno);
    const int result = ioctl(reader, BLKGETSIZE64, &bytes);
    const int error = errno;
    close(reader);
    if (result != 0) return Fail(error);
  }
  static_cast<GET_LENGTH_INFORMATION*>(out)->Length.QuadPart =
      static_cast<int64_t>(bytes);
  if (returned != nullptr) *returned = sizeof(GET_LENGTH_INFORMATION);
  return TRUE;
}

HANDLE GetStdHandle(DWORD which) {
  if (which == STD_INPUT_HANDLE) return HandleFromFd(0);
  if (which == STD_OUTPUT_HANDLE) return HandleFromFd(1);
  if (which == STD_ERROR_HANDLE) return HandleFromFd(2);
  g_last_error = EINVAL;
  return INVALID_HANDLE_VALUE;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {

// Registered routines, the latest last; called latest first, as on Windows.
constexpr int kMaxCtrlHandlers = 4;
PHANDLER_ROUTINE volatile g_ctrl_handlers[kMaxCtrlHandlers] = {};
volatile sig_atomic_t g_ctrl_handler_count = 0;

[[noreturn]] void EndBySignal(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  _exit(128 + signal_number);  // not reached: the signal ends the process
}

void OnSignal(int signal_number) {
  g_handled_signal = signal_number;
  DWORD event = CTRL_C_EVENT;
  if (signal_number == SIGTERM) event = CTRL_SHUTDOWN_EVENT;
  if (signal_number == SIGQUIT) event = CTRL_BREAK_EVENT;
  if (signal_number == SIGHUP || signal_number == SIGPIPE) {
    event = CTRL_CLOSE_EVENT;
  }
  for (int i = g_ctrl_handler_count - 1; i >= 0; --i) {
    if (g_ctrl_handlers[i](event)) {
      g_handled_signal = 0;
      return;  // handled: the program goes on
    }
  }
  // End as the signal would have without a handler.
  EndBySignal(signal_number);
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  if (routine == nullptr) return Fail(EINVAL);
  if (add) {
    if (g_ctrl_handler_count == kMaxCtrlHandlers) return Fail(ENOMEM);
    g_ctrl_handlers[g_ctrl_handler_count] = routine;
    g_ctrl_handler_count = g_ctrl_handler_count + 1;
  } else {
    int kept = 0;
    for (int i = 0; i < g_ctrl_handler_count; ++i) {
      if (g_ctrl_handlers[i] != routine)
        g_ctrl_handlers[kept++] = g_ctrl_handlers[i];
    }
    g_ctrl_handler_count = kept;
  }
  if (g_ctrl_handler_count > 1) return TRUE;  // the signals are set up
  struct sigaction action {};
  action.sa_handler = g_ctrl_handler_count != 0 ? OnSignal : SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&action.sa_mask, signal_number);
  }
  for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
    // A signal that the caller of the program ignores (nohup, a shell's
    // background job) stays ignored.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0) return Fail(errno);
    if (current.sa_handler == SIG_IGN) continue;
    if (sigaction(signal_number, &action, nullptr) != 0) return Fail(errno);
  }
  signal(SIGXFSZ, g_ctrl_handler_count != 0 ? SIG_IGN : SIG_DFL);
  return TRUE;
}

void ExitProcess(UINT exit_code) {
  const int signal_number = g_handled_signal;
  if (signal_number != 0) EndBySignal(signal_number);
  _exit(static_cast<int>(exit_code & 0xFF));
}

DWORD GetTempPathA(DWORD size, LPSTR path) {
  const char* const tmpdir = getenv("TMPDIR");
  std::string folder = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  if (folder.back() != '/') folder += '/';
  if (folder.size() + 1 > size) return static_cast<DWORD>(folder.size() + 1);
  memcpy(path, folder.c_str(), folder.size() + 1);
  return static_cast<DWORD>(folder.size());
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
  const int fd = FdFromHandle(console);
  if (fd < 0) return Fail(EBADF);
  if (!isatty(fd)) return Fail(errno);
  *mode = 0;
  return TRUE;
}

std::string DescribeSystemError(DWORD code) {
  return strerror(static_cast<int>(code));
}
