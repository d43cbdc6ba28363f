// Not Win32 calls: what writing a result file safely needs beyond them.
//
// A result is made in the folder of its final file and named relative to
// that open folder, so that a temporary name there needs no longer path than
// the final one, and the folder stays the same one however its path changes.
// On Windows a folder is kept as its path, and a name in it is joined to it.
#ifndef PLATFORM_RESULT_FOLDER_H_
#define PLATFORM_RESULT_FOLDER_H_

#include <cstdint>
#include <string>

#include "platform/win32_api.h"

// Follows `name` through symbolic links to the file that a write to it
// reaches (which may not exist yet: a dangling link's target), opens the
// folder that holds that file and stores its name in the folder in *leaf.
// Null on failure, with GetLastError(): a link loop, an empty name, a name
// that no file can have (a component too long), a folder that is missing.
HANDLE OpenResultFolder(LPCSTR name, std::string* leaf);
void CloseResultFolder(HANDLE folder);

// CreateFileA for `leaf` in `folder`.
HANDLE CreateFileInFolder(HANDLE folder, LPCSTR leaf, DWORD desired_access,
                          DWORD creation_disposition);

// Renames `from` over `to`, both in `folder`, in one step.
BOOL ReplaceInFolder(HANDLE folder, LPCSTR from, LPCSTR to);

BOOL DeleteFileInFolder(HANDLE folder, LPCSTR leaf);

// True when `leaf` in `folder` is the file open through `handle`. Safe in
// a signal handler on POSIX, as DeleteFileInFolder is.
BOOL FolderNameIsOpenFile(HANDLE folder, LPCSTR leaf, HANDLE handle);

// Writes the folder's entries through to the disk, so that a rename in it
// survives a power cut. Where a folder cannot be flushed (the system keeps
// no such handle, or none could be opened), TRUE: nothing to do.
BOOL FlushFolder(HANDLE folder);

// What tells a regular file apart from every other across a restart of the
// system, for a record kept about it while it is being changed: on POSIX
// its inode number (not the device number, which may differ at the next
// boot), on Windows its volume's serial number and its file index. Zeros
// where nothing lasts: a device, or a file system that numbers its files
// anew at each mount (FAT, exFAT, and on POSIX any FUSE one).
void QueryLastingFileId(HANDLE file, uint64_t* volume, uint64_t* index);

// Gives `to` the owner and group of `from`. FALSE (ERROR_ACCESS_DENIED or
// EPERM) when this process may not: a file replaced by a rename would then
// change hands. TRUE where files have no owner to give.
BOOL GiveSameOwner(HANDLE from, HANDLE to);

// Gives `to` the permission bits, access list and other extended attributes
// of `from`; FALSE when any of them cannot be copied.
BOOL CopyAccessRights(HANDLE from, HANDLE to);

// Makes a regular file `length` bytes long with its space reserved, so that
// writing up to there cannot run out of space. FALSE on failure, such as a
// full disk, with the file at its old length; FALSE with
// ERROR_NOT_SUPPORTED, the file untouched, where the file system reserves
// no space ahead (ext2, ext3; a sparse file on Windows): a refusal is never
// taken for a reservation.
BOOL ReserveFileLength(HANDLE file, uint64_t old_length, uint64_t length);

// Reserves the space of bytes [offset, offset + length) of a regular file,
// inside its length, so that writing them cannot run out of space; the rest
// of the file keeps its holes. TRUE also where the range has its space
// already (a file that is not sparse on Windows). FALSE on failure, such as
// a full disk; FALSE with ERROR_NOT_SUPPORTED where the file system
// reserves no space ahead, as for ReserveFileLength.
BOOL ReserveFileRange(HANDLE file, uint64_t offset, uint64_t length);

// What stands on the open file or disk, so that writing to it in place
// would change bytes under a file system or another device: a file system
// mounted from it, a loop device it backs (and what is mounted from that),
// a device built on it, or another exclusive claim on a disk (a mounted
// partition of it, for one). TRUE with *use saying so in words that follow
// the file's name ("is mounted on /mnt", "is attached to /dev/loop3
// (mounted on /mnt/x)"); FALSE when nothing is known to use it, or the
// system does not say (on Windows this asks nothing).
BOOL DescribeUse(HANDLE file, std::string* use);

// At start-up: standard input, output and error that are closed are opened
// on the null device, so that no file of the run gets their numbers; output
// and error so that writes to them fail, as they would have.
void OpenClosedStandardStreams();

#endif  // PLATFORM_RESULT_FOLDER_H_
