// The Win32 file and tick-count calls that the programs are written against.
//
// On Windows this header is a thin door to <windows.h>. Elsewhere it declares
// the same names, and win32_api_posix.cc implements the subset of their
// behaviour that the programs rely on, as stated beside each declaration.
// Code above this layer includes only this header, never an OS header.
#ifndef PLATFORM_WIN32_API_H_
#define PLATFORM_WIN32_API_H_

#include <cerrno>
#include <cstdint>
#include <string>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>  // IOCTL_DISK_GET_LENGTH_INFO

#else  // POSIX

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int32_t LONG;
typedef int BOOL;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef struct SecurityAttributes*
    LPSECURITY_ATTRIBUTES;                // never used: pass nullptr
typedef struct Overlapped* LPOVERLAPPED;  // never used: pass nullptr
typedef char* LPSTR;

#define TRUE 1
#define FALSE 0
#define WINAPI

#define INVALID_HANDLE_VALUE \
  (reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0)))
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFF))

// Desired access. 0 asks for a handle that can only be queried (identity,
// type).
#define GENERIC_READ (static_cast<DWORD>(0x80000000))
#define GENERIC_WRITE (static_cast<DWORD>(0x40000000))

// Share modes are accepted and ignored: POSIX never refuses a second open.
#define FILE_SHARE_READ 0x1
#define FILE_SHARE_WRITE 0x2
#define FILE_SHARE_DELETE 0x4

// Creation dispositions.
#define CREATE_NEW 1  // fails with ERROR_FILE_EXISTS when the name exists
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3

// Flags and attributes: the file will be read front to back, so that the
// system may read further ahead. Only a hint; it changes no result.
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
// With CREATE_NEW: a scratch file that no name outlives. Windows removes it
// when its last handle closes; here it never has a name in the folder
// (O_TMPFILE), or, where the file system cannot do that, loses it right
// after creation, so that even SIGKILL leaves nothing behind.
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000

// MoveFileExA flags.
#define MOVEFILE_REPLACE_EXISTING 0x1

// Seek origins.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// GetFileType results.
#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001  // a regular file or a block device (a disk)
#define FILE_TYPE_CHAR 0x0002  // a character device such as /dev/full
#define FILE_TYPE_PIPE 0x0003  // a pipe or socket

#define NO_ERROR 0
#define ERROR_NOT_ENOUGH_MEMORY ENOMEM
#define ERROR_FILE_EXISTS EEXIST
#define ERROR_FILE_NOT_FOUND ENOENT
#define ERROR_PATH_NOT_FOUND ENOTDIR
#define ERROR_ACCESS_DENIED EACCES
#define ERROR_WRITE_PROTECT EROFS  // a read-only file system
// What the file system cannot do (here: reserve space ahead, fallocate).
#define ERROR_NOT_SUPPORTED EOPNOTSUPP
// On Windows a read from a pipe whose writer has gone fails with this code
// at the end of the stream; reads here end with a count of 0 instead.
#define ERROR_BROKEN_PIPE EPIPE

// The exit status of a process ended by Ctrl-C.
#define STATUS_CONTROL_C_EXIT 0xC000013A

// Console control events, and the signals that stand for them here.
#define CTRL_C_EVENT 0         // SIGINT
#define CTRL_BREAK_EVENT 1     // SIGQUIT (Ctrl-\ on a terminal)
#define CTRL_CLOSE_EVENT 2     // SIGHUP, and SIGPIPE: the reader went away
#define CTRL_SHUTDOWN_EVENT 6  // SIGTERM

// GetStdHandle.
#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// DeviceIoControl: the length of a disk in bytes, as GET_LENGTH_INFORMATION.
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405C
// DeviceIoControl on a regular file: where it holds data, as
// FILE_ALLOCATED_RANGE_BUFFERs in increasing order, within the range given
// as one FILE_ALLOCATED_RANGE_BUFFER; between them, the file has holes,
// which read as zeros. With more ranges than fit the output, it fails with
// ERROR_MORE_DATA, the ranges that fit delivered and counted in *returned.
// Fails (and the file is all data to the caller) where the file system does
// not say where its holes are.
#define FSCTL_QUERY_ALLOCATED_RANGES 0x000940CF
// Lets a regular file have holes. Here every file may: succeeds and does
// nothing on a regular file.
#define FSCTL_SET_SPARSE 0x000900C4
// Makes the range of FILE_ZERO_DATA_INFORMATION read as zeros and gives its
// space back to the file system. Here it fails where the file system cannot
// free a range (the bytes are then as they were).
#define FSCTL_SET_ZERO_DATA 0x000980C8

#define ERROR_MORE_DATA EOVERFLOW

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  int64_t QuadPart;
};

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};

struct FILE_ALLOCATED_RANGE_BUFFER {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER Length;
};

struct FILE_ZERO_DATA_INFORMATION {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER BeyondFinalZero;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Filled in: dwVolumeSerialNumber and nFileIndexHigh/Low, which together
// identify a file (device and inode here), nFileSizeHigh/Low,
// nNumberOfLinks and ftLastWriteTime (the modification time); the rest is
// zero.
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;

// Opens or creates a file; the handle starts at position 0. Returns
// INVALID_HANDLE_VALUE on any failure, a null or empty name included.
// GENERIC_READ, GENERIC_WRITE or both; OPEN_EXISTING fails on a missing file,
// CREATE_ALWAYS creates the file or cuts an existing one to length 0,
// CREATE_NEW creates it and fails with ERROR_FILE_EXISTS where the name
// exists. A file that CREATE_NEW or CREATE_ALWAYS creates takes the
// permission bits and, where allowed, the owner of `template_file` when one
// is given. Opening a FIFO for reading waits for a writer, as on POSIX;
// a query-only open (access 0) never waits. Any number of handles may be
// open on one file at once.
HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// Reads up to `count` bytes at the current position and stores in *read how
// many came. Fewer than asked only where the end of the file comes first:
// short reads of pipes and interrupted reads are retried. Returns FALSE on a
// failed read, with *read still holding the bytes delivered before it.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read,
              LPOVERLAPPED overlapped);

// Writes `count` bytes at the current position (retrying partial writes) and
// stores in *written how many went out. FALSE when not all of them did.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
               LPOVERLAPPED overlapped);

// Moves the position by the signed 64-bit distance *high:low (just `low`,
// sign-extended, when high is null) from FILE_BEGIN, FILE_CURRENT or FILE_END.
// Returns the low half of the new position and stores its high half in *high.
// On failure returns INVALID_SET_FILE_POINTER with a nonzero GetLastError();
// on success GetLastError() is 0, so a low half of all ones is told apart.
// Positions past the end, up to 2^63 - 1, are accepted; reads there give 0.
DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high,
                     DWORD move_method);

// Makes the current position the file's length, cutting or lengthening it.
BOOL SetEndOfFile(HANDLE file);

BOOL CloseHandle(HANDLE object);

// The error code of the last call that failed (an errno value here).
DWORD GetLastError();
void SetLastError(DWORD code);

// Milliseconds from a monotonic clock, as a 32-bit count that wraps.
DWORD GetTickCount();

// The file's identity; see BY_HANDLE_FILE_INFORMATION.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);

// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a device,
// FILE_TYPE_PIPE for a pipe or socket, FILE_TYPE_UNKNOWN otherwise.
DWORD GetFileType(HANDLE file);

BOOL DeleteFileA(LPCSTR name);

// Renames `existing` to `new_name` in one step; with
// MOVEFILE_REPLACE_EXISTING a file of that name is replaced. Both names on
// one volume.
BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);

// Writes the file's data through to the disk.
BOOL FlushFileBuffers(HANDLE file);

// The full path of the open file, links resolved, in `path` (size bytes);
// returns its length, or the size needed when it does not fit, or 0 on
// failure. `flags` must be 0.
DWORD GetFinalPathNameByHandleA(HANDLE file, LPSTR path, DWORD size,
                                DWORD flags);

// IOCTL_DISK_GET_LENGTH_INFO, which fails on anything but a block device,
// and the FSCTL_ codes above, which fail on anything but a regular file.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size,
                     LPVOID out, DWORD out_size, LPDWORD returned,
                     LPOVERLAPPED overlapped);

// The handle of standard input, output or error (STD_*_HANDLE), not to be
// closed.
HANDLE GetStdHandle(DWORD which);

DWORD GetCurrentProcessId();

// Adds (or removes) a routine to call with the CTRL_*_EVENT that stands
// for SIGINT, SIGQUIT, SIGTERM, SIGHUP or SIGPIPE, from the signal handler: it
// may only make calls that are safe there (CreateFileA,
// GetFileInformationByHandle, CloseHandle, DeleteFileA, WriteFile,
// ExitProcess). Routines are called latest first until one returns TRUE;
// when none does, the signal ends the process as it would have without
// them. A routine's WriteFile waits at most a second for a pipe to take
// bytes, then fails (EAGAIN): a reader that has stopped cannot hold the
// process. While any routine is set, SIGXFSZ is ignored, so that a file size
// limit fails a write (EFBIG) instead of ending the process. At most four.
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrl_type);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

// Ends the process with `exit_code` (its low 8 bits here). Called from a
// routine of SetConsoleCtrlHandler, it ends the process by the signal that
// is being handled instead.
[[noreturn]] void ExitProcess(UINT exit_code);

// The folder for temporary files, ending in a separator: $TMPDIR when it
// is set and not empty, otherwise /tmp/. Returns its length, or the size
// needed when it does not fit `size` bytes with the final null.
DWORD GetTempPathA(DWORD size, LPSTR path);

// Succeeds only for a console, that is a terminal here; *mode is then 0.
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);

#endif  // _WIN32

// Not a Win32 call: the system's own text for an error code from
// GetLastError(), without a trailing line end.
std::string DescribeSystemError(DWORD code);

#endif  // PLATFORM_WIN32_API_H_
