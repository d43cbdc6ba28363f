// The output file, the record reader and the platform calls beneath them,
// on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/file_access.h"
#include "files/output_file.h"
#include "files/patch_reader.h"
#include "tests/unit/independent_crc32.h"
#include "tests/unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks on real files that a result takes its name only at Commit, and that the record reader
// tells how far a patch can be read. The OutputFile tests go through Open, writes to handle() and
// then Commit or Discard, and look at the folder in between: a regular destination is written
// through a temporary file beside it, a device directly. Leftovers lists the other names there,
// and the global recorded keeps what the interrupt callbacks were last told. The reader tests
// build small patches with U64 and read them back through PatchReader.
class OutputFileTest : public TempDir {
 protected:
  // A program of this name, without interrupts.
  const OutputOwner owner_{"patchtools_test", nullptr};

  // Names in the folder other than `keep`.
  std::vector<std::string> Leftovers(const std::vector<std::string>& keep) {
    std::vector<std::string> names;
    // The iterator skips the dot entries and has no fixed order, so callers expect either a single
    // name or none.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      bool kept = false;
      for (const auto& k : keep) kept = kept || k == name;
      if (!kept) names.push_back(name);
    }
    return names;
  }

  // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own checks.
  void Write(OutputFile* out, const std::string& text) {
    ASSERT_TRUE(
        WriteAll(out->handle(), text.data(), static_cast<DWORD>(text.size())));
  }
};

TEST_F(OutputFileTest, NewFileAppearsOnlyAtCommit) {
  const std::string path = Path("out");
  OutputFile out(owner_);
  std::string failure;
  ASSERT_TRUE(out.Open(path.c_str(), &failure)) << failure;
  Write(&out, "result");
  EXPECT_FALSE(fs::exists(path));
  // Nothing is excluded here, so the temporary file must be the only entry in the folder.
  const std::vector<std::string> temporary = Leftovers({});
  ASSERT_EQ(temporary.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a test for
  // the prefix. The X's in the next line stand for six characters of any kind; only the length is
  // compared.
  EXPECT_EQ(temporary[0].rfind(".patchtools_test-", 0), 0u) << temporary[0];
  EXPECT_EQ(temporary[0].size(), std::strlen(".patchtools_test-XXXXXX.tmp"));
  ASSERT_TRUE(out.Commit(&failure)) << failure;
  EXPECT_EQ(Content(path), "result");
  EXPECT_EQ(Leftovers({"out"}), std::vector<std::string>());
}

// What an interrupt is told, as a program's handler would keep it.
struct Recorded {
  // The file's name without its folder; empty when there is nothing to remove.
  std::string removal;
  HANDLE removal_handle = nullptr;
  const char* message = nullptr;
} recorded;
// A null name calls the removal off and is kept as an empty string, which also avoids building a
// string from null.
void RecordRemoval(HANDLE, const char* name, HANDLE handle) {
  recorded.removal = name != nullptr ? name : "";
  recorded.removal_handle = handle;
}
void RecordMessage(const char* line) { recorded.message = line; }
// Fills the third place in InterruptNotes; no test looks at what it is told.
void RecordStreamEnd(HANDLE, const void*, DWORD) {}

// The temporary file is the owner's to remove on an interrupt until it is
// in place, and its removal is called off before the rename; a discarded
// one is called off too.
TEST_F(OutputFileTest, TellsItsOwnerWhatAnInterruptRemoves) {
  const InterruptNotes notes{RecordRemoval, RecordMessage, RecordStreamEnd};
  const OutputOwner owner{"patchtools_test", &notes};
  // The record is global and outlives a test, so it is cleared first.
  recorded = Recorded();
  std::string failure;
  // The first round leaves a committed file, so the second one opens a destination that already
  // exists. That is why out is excluded from the leftovers.
  for (const bool commit : {true, false}) {
    OutputFile out(owner);
    ASSERT_TRUE(out.Open(Path("out").c_str(), &failure)) << failure;
    const std::vector<std::string> temporary = Leftovers({"out"});
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_EQ(recorded.removal, temporary[0]);
    EXPECT_EQ(recorded.removal_handle, out.handle());
    if (commit) {
      ASSERT_TRUE(out.Commit(&failure)) << failure;
    } else {
      out.Discard();
    }
    EXPECT_EQ(recorded.removal, "");
    EXPECT_EQ(recorded.message, nullptr);
  }
}

// Two runs on one file: the first is discarded and must leave the old content, the second is
// committed and must replace the content but not the mode.
TEST_F(OutputFileTest, ExistingFileKeepsItsContentAndPermissions) {
  const std::string path = MakeFile("out", "old content");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  {
    OutputFile out(owner_);
    std::string failure;
    ASSERT_TRUE(out.Open(path.c_str(), &failure)) << failure;
    Write(&out, "new");
    EXPECT_EQ(Content(path), "old content");
    EXPECT_FALSE(out.Discard()) << "a replaced file is never left incomplete";
  }
  EXPECT_EQ(Content(path), "old content");
  EXPECT_EQ(Leftovers({"out"}), std::vector<std::string>());

  OutputFile out(owner_);
  std::string failure;
  ASSERT_TRUE(out.Open(path.c_str(), &failure)) << failure;
  Write(&out, "new");
  ASSERT_TRUE(out.Commit(&failure)) << failure;
  EXPECT_EQ(Content(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(OutputFileTest, LinkStaysALink) {
  const std::string target = MakeFile("target", "old");
  const std::string link = Path("link");
  // A relative link is resolved from its own folder, so this names the file made above.
  fs::create_symlink("target", link);
  OutputFile out(owner_);
  std::string failure;
  ASSERT_TRUE(out.Open(link.c_str(), &failure)) << failure;
  Write(&out, "new");
  ASSERT_TRUE(out.Commit(&failure)) << failure;
  // is_symlink looks at the link itself. A rename onto the link's name would have left a regular
  // file there and the old text in target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Content(target), "new");
}

// Discard removes the file that the run made, and only while its name
// still stands for it.
TEST_F(OutputFileTest, DiscardChecksIdentity) {
  OutputFile out(owner_);
  std::string failure;
  ASSERT_TRUE(out.Open(Path("out").c_str(), &failure)) << failure;
  const std::vector<std::string> temporary = Leftovers({});
  ASSERT_EQ(temporary.size(), 1u);
  const std::string other = MakeFile("other", "someone else's");
  // The rename puts another file under the temporary name while out still holds its own one open,
  // so the name alone no longer tells whose file it is.
  fs::rename(other, Path(temporary[0].c_str()));
  out.Discard();
  EXPECT_EQ(Content(Path(temporary[0].c_str())), "someone else's");
}

TEST_F(OutputFileTest, DevicesAreWrittenDirectlyAndPipesRefused) {
  OutputFile null_device(owner_);
  std::string failure;
  ASSERT_TRUE(null_device.Open("/dev/null", &failure)) << failure;
  EXPECT_EQ(null_device.kind(), FileKind::kCharacterDevice);
  Write(&null_device, "anything");
  // A device has no length to set, yet the call has to succeed so that callers need no case of
  // their own.
  ASSERT_TRUE(null_device.SetLength(100));
  ASSERT_TRUE(null_device.Commit(&failure)) << failure;
  // Commit must neither rename over the device nor remove it.
  EXPECT_TRUE(fs::exists("/dev/null"));

  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  OutputFile pipe(owner_);
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so the refusal
  // has to come without such an open.
  EXPECT_FALSE(pipe.Open(fifo.c_str(), &failure));
  EXPECT_NE(failure.find("is a pipe or socket"), std::string::npos) << failure;
}

TEST_F(TempDir, KindsOfNamesWithoutWaiting) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(KindOfName(fifo.c_str()), FileKind::kPipe);  // no writer: no wait
  EXPECT_EQ(KindOfName(MakeFile("f", "x").c_str()), FileKind::kRegular);
  EXPECT_EQ(KindOfName("/dev/null"), FileKind::kCharacterDevice);
  // A folder exists but is neither file, device nor pipe, and must not be taken for a missing
  // name.
  EXPECT_EQ(KindOfName(dir_.c_str()), FileKind::kOther);
  EXPECT_EQ(KindOfName(Path("missing").c_str()), FileKind::kMissing);
}

TEST_F(TempDir, CreateNewRefusesAnExistingName) {
  const std::string path = MakeFile("f", "keep");
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  // The error has to name the cause, and the content shows that the refused call did not truncate
  // the file.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Content(path), "keep");
}

// --- The record reader -----------------------------------------------------

std::string U64(uint64_t value) {
  // Lowest byte first, as patches store numbers: 300 is 0x12C and becomes 2C 01 and six zeros.
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

TEST_F(TempDir, ReaderStopsAtItsLimitAndSumsWhatItRead) {
  // 8 + 8 + 1 + 3 = 20 bytes. The literal is in two parts because a, b and c are hex digits and
  // would otherwise be read as part of the escape.
  const std::string checked = U64(300) + U64(16) +
                              "\x03"
                              "abc";
  const std::string path = MakeFile("p", checked + U64(20) +
                                             "\x01"
                                             "z");
  FileHandle file;
  ASSERT_NE(file.OpenExisting(path.c_str()), nullptr);
  uint8_t buffer[7];  // smaller than a record: fields cross refills
  PatchReader reader(file.handle, buffer, sizeof buffer);
  // Set before the first read, so that the sum includes the header. The record at offset 20 lies
  // behind the limit.
  reader.LimitAndSum(checked.size());
  uint64_t target_length = 0;
  EXPECT_EQ(reader.ReadHeader(&target_length), 8u);
  EXPECT_EQ(target_length, 300u);
  uint8_t data[MaxRunLength];
  RecordFields record;
  reader.ReadRecord(data, &record);
  EXPECT_EQ(record.offset, 16u);
  ASSERT_TRUE(record.has_length_code);
  EXPECT_EQ(record.length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), record.data_count),
            "abc");
  // At the limit the reader behaves as at the end of the file: no offset byte is read, although a
  // further record follows.
  reader.ReadRecord(data, &record);
  EXPECT_EQ(record.offset_count, 0u);
  EXPECT_EQ(reader.position(), checked.size());
  EXPECT_EQ(reader.checksum(),
            IndependentCrc32(reinterpret_cast<const uint8_t*>(checked.data()),
                             checked.size()));
  EXPECT_TRUE(reader.MoreBehindLimit());
  CloseHandle(file.handle);
}

// A read that fails behind the limit cannot say that nothing was
// appended there; it was taken for "nothing more".
TEST_F(TempDir, FailedReadBehindTheLimitIsNoAnswer) {
  FileHandle folder;
  ASSERT_NE(folder.OpenExisting(dir_.c_str()), nullptr);  // reads fail
  uint8_t buffer[16];
  PatchReader reader(folder.handle, buffer, sizeof buffer);
  // With a limit of 0 the first real read is the one behind it, and on a folder that read fails.
  reader.LimitAndSum(0);
  // A failure answers true, the cautious side; only failed() tells it from bytes that are really
  // there.
  EXPECT_TRUE(reader.MoreBehindLimit());
  EXPECT_TRUE(reader.failed());
  EXPECT_NE(reader.error(), static_cast<DWORD>(NO_ERROR));
  CloseHandle(folder.handle);
}

TEST_F(TempDir, ReaderStopsAtTheFirstFieldCutShort) {
  struct Case {
    std::string patch;
    // How many of the eight offset bytes the file still had.
    uint32_t offset_count;
    uint64_t offset;
    bool has_length_code;
    uint32_t data_count;
  };
  // Offset bytes that are missing read as FF, so 01 02 03 gives 0xFFFFFFFFFF030201. In the third
  // case the length code asks for 3 bytes and one is there. The last offset is complete but all
  // ones, the value that also begins a checked patch's trailer, and reading stops before the
  // length code that follows.
  const Case cases[] = {
      {U64(0) + "\x01\x02\x03", 3, 0xFFFFFFFFFF030201u, false, 0},
      {U64(0) + U64(5), 8, 5, false, 0},
      {U64(0) + U64(5) +
           "\x03"
           "a",
       8, 5, true, 1},
      {U64(0) + U64(~uint64_t{0}) +
           "\x01"
           "a",
       8, ~uint64_t{0}, false, 0},
  };
  for (const Case& c : cases) {
    const std::string path = MakeFile("p", c.patch);
    FileHandle file;
    ASSERT_NE(file.OpenExisting(path.c_str()), nullptr);
    uint8_t buffer[BlockSize];
    PatchReader reader(file.handle, buffer, sizeof buffer);
    uint64_t target_length = 0;
    // Moves the reader past the eight header bytes; without it the first record's offset would be
    // read from them.
    reader.ReadHeader(&target_length);
    uint8_t data[MaxRunLength];
    RecordFields record;
    reader.ReadRecord(data, &record);
    EXPECT_EQ(record.offset_count, c.offset_count);
    EXPECT_EQ(record.offset, c.offset);
    EXPECT_EQ(record.has_length_code, c.has_length_code);
    EXPECT_EQ(record.data_count, c.data_count);
    CloseHandle(file.handle);
  }
}

}  // namespace
