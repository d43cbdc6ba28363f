// The POSIX platform layer and the file access layer on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "files/file_access.h"
#include "tests/unit/temp_dir.h"

namespace {

// The FileHandle wrapper and the raw call report failure differently: OpenExisting and
// CreateAlways return null and leave `handle` null, while CreateFileA returns
// INVALID_HANDLE_VALUE. Code that mixes the two must test each against its own value.
TEST_F(TempDir, FailedOpensLeaveNull) {
  FileHandle file;
  EXPECT_EQ(file.OpenExisting(Path("missing").c_str()), nullptr);
  EXPECT_EQ(file.handle, nullptr);
  // The layer's error codes are errno values, so they compare directly with the constants of
  // <cerrno>.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  EXPECT_EQ(file.OpenExisting(""), nullptr);
  EXPECT_EQ(file.CreateAlways(""), nullptr);
  EXPECT_EQ(file.CreateAlways(Path("no/such/dir").c_str()), nullptr);
  EXPECT_EQ(
      CreateFileA(nullptr, GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
}

TEST_F(TempDir, CreateAlwaysEmptiesAnExistingFile) {
  const std::string path = MakeFile("f", "some content");
  FileHandle file;
  ASSERT_NE(file.CreateAlways(path.c_str()), nullptr);
  // Measured while the handle is still open and before any write: the open itself drops the old
  // content.
  EXPECT_EQ(LengthOf(file.handle), 0u);
  CloseHandle(file.handle);
}

// In-place patching holds a reading and a read-write handle on one file.
TEST_F(TempDir, RaisedReadAccessOpensASecondWritableHandle) {
  const std::string path = MakeFile("f", "abcdef");
  FileHandle reader;
  ASSERT_NE(reader.OpenExisting(path.c_str()), nullptr);
  DWORD n = 0;
  // Without an access argument OpenExisting asks for reading only, so this write is refused and
  // the file keeps its six bytes.
  EXPECT_EQ(WriteFile(reader.handle, "x", 1, &n, nullptr), FALSE);

  FileHandle writer;
  ASSERT_NE(writer.OpenExisting(path.c_str(), GENERIC_READ | GENERIC_WRITE),
            nullptr);
  ASSERT_TRUE(WriteFile(writer.handle, "XY", 2, &n, nullptr));
  EXPECT_EQ(n, 2u);

  char buffer[8] = {};
  // Each handle has its own position. The writer's two bytes moved only the writer's, so the
  // reader still starts at 0 and sees the new "XY" followed by the old "cdef". It asks for 8 bytes
  // and gets 6, hence the string built from `n`.
  ASSERT_TRUE(ReadFile(reader.handle, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "XYcdef");
  EXPECT_TRUE(IsSameFile(reader.handle, writer.handle));
  CloseHandle(reader.handle);
  CloseHandle(writer.handle);
}

TEST_F(TempDir, PositionsTravelAsTwoHalves) {
  const std::string path = MakeFile("f", "");
  FileHandle file;
  ASSERT_NE(file.OpenExisting(path.c_str()), nullptr);
  // The values sit at the edges of the split: a low half of all ones, a low half of zero with a
  // high half of 1, and the largest signed 64-bit offset.
  for (const uint64_t position :
       {uint64_t{0}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32,
        (uint64_t{1} << 32) + 5, (uint64_t{1} << 63) - 1}) {
    // `high` goes in as the upper half of the distance and comes back as the upper half of the new
    // position. For 2^32 + 5 it is 1, and the call returns 5.
    LONG high = static_cast<LONG>(position >> 32);
    // A stale error is planted to show that success resets it to 0. A low half of 0xFFFFFFFF is
    // also the failure value, so only the error code tells the two apart.
    SetLastError(12345);
    const DWORD low = SetFilePointer(file.handle, static_cast<LONG>(position),
                                     &high, FILE_BEGIN);
    EXPECT_EQ(GetLastError(), 0u) << position;
    EXPECT_EQ(JoinHalves(static_cast<DWORD>(high), low), position);
    uint64_t current = 0;
    ASSERT_TRUE(MoveFilePosition(file.handle, 0, FILE_CURRENT, &current));
    EXPECT_EQ(current, position);
    char byte;
    // Starting from 99 shows that a read at or past the end stores a count of 0, and still
    // succeeds.
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(file.handle, &byte, 1, &n, nullptr));
    EXPECT_EQ(n, 0u) << "read past the end at " << position;
  }
  // A position before the start is a failure with an error code.
  EXPECT_FALSE(MoveFilePosition(file.handle, -1, FILE_BEGIN));
  EXPECT_NE(GetLastError(), 0u);
  CloseHandle(file.handle);
}

TEST_F(TempDir, SetEndOfFileCutsAndLengthens) {
  const std::string path = MakeFile("f", "0123456789");
  FileHandle file;
  ASSERT_NE(file.OpenExisting(path.c_str(), GENERIC_READ | GENERIC_WRITE),
            nullptr);
  // SetEndOfFile takes the handle's current position as the new length, so each call needs a move
  // before it.
  ASSERT_TRUE(MoveFilePosition(file.handle, 4, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file.handle));
  EXPECT_EQ(LengthOf(file.handle), 4u);
  // The upper half is 1 and the lower 7, so a length cut to 32 bits would show up as 7.
  const uint64_t big = (uint64_t{1} << 32) + 7;
  ASSERT_TRUE(
      MoveFilePosition(file.handle, static_cast<int64_t>(big), FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file.handle));
  EXPECT_EQ(LengthOf(file.handle), big);
  CloseHandle(file.handle);
}

// 2^32 - 1 bytes: the end seek's low half is all ones, and it is a length.
TEST_F(TempDir, LengthOfAllOnesInTheLowHalf) {
  const std::string path = MakeFile("f", "");
  ASSERT_EQ(truncate(path.c_str(), 0xFFFFFFFF), 0);
  FileHandle file;
  ASSERT_NE(file.OpenExisting(path.c_str()), nullptr);
  // A position other than the start or the end, so that the check below proves LengthOf puts it
  // back.
  ASSERT_TRUE(MoveFilePosition(file.handle, 8, FILE_BEGIN));
  EXPECT_EQ(LengthOf(file.handle), 0xFFFFFFFFu);
  uint64_t position = 0;
  ASSERT_TRUE(MoveFilePosition(file.handle, 0, FILE_CURRENT, &position));
  EXPECT_EQ(position, 8u);
  CloseHandle(file.handle);
}

// Reads deliver the full count unless the end comes first, also from a pipe
// whose writer delivers in pieces.
TEST_F(TempDir, ReadsFromAPipeAreWholeAndItHasNoLength) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string name = "/dev/fd/" + std::to_string(fds[0]);
  FileHandle file;
  ASSERT_NE(file.OpenExisting(name.c_str()), nullptr);
  // The name refers to this descriptor by number, so it can be closed only after the open, which
  // gave `file` a descriptor of its own.
  close(fds[0]);
  std::thread writer([&] {
    for (int i = 0; i < 10; ++i) {
      // Only the first byte is a letter, the other 99 are zero. Piece i starts at byte 100 * i, so
      // buffer[600] is the 'g' of the seventh piece.
      const char piece[100] = {static_cast<char>('a' + i)};
      EXPECT_EQ(write(fds[1], piece, sizeof piece), 100);
      // The pause spreads the pieces out, so a single system read would usually return fewer than
      // 700 bytes.
      usleep(2000);
    }
    // Closing the last write end gives the reader its end of file. Without it the second read,
    // which finds only 300 of the 1000 bytes left, would wait for more.
    close(fds[1]);
  });
  static char buffer[2000];
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(file.handle, buffer, 700, &n, nullptr));
  EXPECT_EQ(n, 700u);
  EXPECT_EQ(buffer[600], 'g');
  EXPECT_TRUE(ReadFile(file.handle, buffer, 700, &n, nullptr));
  EXPECT_EQ(n, 300u);
  writer.join();
  uint64_t length = 0;
  EXPECT_FALSE(QueryFileLength(file.handle, &length));
  CloseHandle(file.handle);
}

// Files that cannot report their end but can be positioned are probed.
TEST(Platform, ProcFilesAreMeasuredByTheProbe) {
  FileHandle file;
  ASSERT_NE(file.OpenExisting("/proc/self/mounts"), nullptr);
  uint64_t length = 0;
  ASSERT_TRUE(QueryFileLength(file.handle, &length));
  static char buffer[1 << 20];
  DWORD n = 0;
  // Reads on from wherever the probe left the position: the count matches the length only if that
  // is the start again, and if the buffer holds the whole file.
  ASSERT_TRUE(ReadFile(file.handle, buffer, sizeof buffer, &n, nullptr));
  EXPECT_GT(n, 0u);
  EXPECT_EQ(length, n);
  CloseHandle(file.handle);
}

TEST_F(TempDir, FailedReadsAndWritesSayWhy) {
  FileHandle dir;
  // POSIX lets a folder be opened for reading; it is the read that fails, with EISDIR.
  ASSERT_NE(dir.OpenExisting(dir_.c_str()), nullptr);
  char buffer[16];
  DWORD n = 99;
  EXPECT_FALSE(ReadFile(dir.handle, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EISDIR));
  EXPECT_EQ(DescribeSystemError(GetLastError()), std::strerror(EISDIR));

  FileHandle full;
  // On Linux this device opens like a file but fails every write with ENOSPC, which gives a full
  // disk on demand.
  ASSERT_NE(full.CreateAlways("/dev/full"), nullptr);
  EXPECT_FALSE(WriteFile(full.handle, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOSPC));
  EXPECT_FALSE(IsRegularFile(full.handle));
  CloseHandle(dir.handle);
  CloseHandle(full.handle);
}

TEST_F(TempDir, SameFileThroughLinks) {
  const std::string path = MakeFile("f", "x");
  // Same content as "f" but a separate file, so a comparison by content or length would wrongly
  // match it.
  const std::string other = MakeFile("g", "x");
  ASSERT_EQ(link(path.c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(symlink(path.c_str(), Path("soft").c_str()), 0);
  FileHandle file;
  ASSERT_NE(file.OpenExisting(path.c_str()), nullptr);
  EXPECT_TRUE(IsRegularFile(file.handle));
  EXPECT_TRUE(NameIsOpenFile(path.c_str(), file.handle));
  EXPECT_TRUE(NameIsOpenFile(Path("hard").c_str(), file.handle));
  EXPECT_TRUE(NameIsOpenFile(Path("soft").c_str(), file.handle));
  EXPECT_FALSE(NameIsOpenFile(other.c_str(), file.handle));
  EXPECT_FALSE(NameIsOpenFile(Path("missing").c_str(), file.handle));
  CloseHandle(file.handle);
}

// Standard error as a terminal (a pseudo-terminal) and as a file, through
// the handle that GetStdHandle gives.
TEST_F(TempDir, ConsoleModeSucceedsOnlyOnATerminal) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // The secondary side can be opened only after both grantpt and unlockpt.
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int secondary = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(secondary, 0);
  const int file = open(MakeFile("err", "").c_str(), O_WRONLY);
  ASSERT_GE(file, 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);

  DWORD mode = 7;
  ASSERT_EQ(dup2(secondary, STDERR_FILENO), STDERR_FILENO);
  // Results are kept in variables and checked after standard error is restored, so the checks do
  // not run while it is redirected.
  const BOOL on_terminal =
      GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  const BOOL on_file = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
  dup2(saved, STDERR_FILENO);
  for (const int fd : {saved, file, secondary, terminal}) close(fd);

  EXPECT_TRUE(on_terminal);
  EXPECT_FALSE(on_file);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));
}

TEST(Platform, TickCountMovesForward) {
  const DWORD first = GetTickCount();
  usleep(20000);
  const DWORD elapsed = GetTickCount() - first;  // wraps like the real count
  // The bounds also catch a wrong unit: the 20 ms sleep would count as 0 in seconds and at least
  // 20000 in microseconds. The upper one leaves room for a busy machine.
  EXPECT_GE(elapsed, 15u);
  EXPECT_LT(elapsed, 10000u);
}

}  // namespace

namespace {

// A scratch file (FILE_FLAG_DELETE_ON_CLOSE) reads back what was written,
// and never shows a name in its folder, even while it is open.
TEST_F(TempDir, ScratchFileHasNoNameInTheFolder) {
  const std::string name = Path(".scratch.tmp");
  const HANDLE file =
      CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Checked while the handle is open; the same check after CloseHandle would also pass for a file
  // that is merely deleted on close.
  EXPECT_TRUE(std::filesystem::is_empty(Path("")));
  ASSERT_TRUE(WriteAll(file, "scratch", 7));
  // Writing and reading share one position, which stands at 7 after the write, so it must go back
  // to 0 first.
  ASSERT_TRUE(MoveFilePosition(file, 0, FILE_BEGIN));
  char back[8] = {};
  DWORD count = 0;
  ASSERT_TRUE(ReadAll(file, back, sizeof back, &count));
  EXPECT_EQ(std::string(back, count), "scratch");
  CloseHandle(file);
  EXPECT_TRUE(std::filesystem::is_empty(Path("")));
  // In a folder that does not exist, the open fails and says why.
  EXPECT_EQ(
      CreateFileA(Path("missing/.s.tmp").c_str(), GENERIC_READ | GENERIC_WRITE,
                  0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

TEST(Platform, TempPathFollowsTmpdir) {
  const char* const saved = getenv("TMPDIR");
  // Copied because setenv and unsetenv below may invalidate the string that getenv returned.
  // Afterwards `saved` serves only to tell whether the variable was set.
  const std::string kept = saved != nullptr ? saved : "";
  struct Case {
    const char* tmpdir;  // null: unset
    const char* path;
  } const cases[] = {
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/var/scratch", "/var/scratch/"},
      {"/var/scratch/", "/var/scratch/"},
  };
  for (const Case& c : cases) {
    if (c.tmpdir == nullptr) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", c.tmpdir, 1);
    }
    char path[64] = {};
    // When the path fits, the result leaves out the final null; when it does not, the result
    // counts it. For "/tmp/" that is 5 here and 6 below.
    EXPECT_EQ(GetTempPathA(sizeof path, path), std::strlen(c.path));
    EXPECT_STREQ(path, c.path);
    // Too small: the size needed, the final null included.
    EXPECT_EQ(GetTempPathA(2, path), std::strlen(c.path) + 1);
  }
  // Unset and empty are different states of the environment, so a variable that was absent is
  // removed again, not set to "".
  if (saved != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
