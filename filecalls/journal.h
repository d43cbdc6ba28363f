// patchapply --journal: the last durable checkpoint of a run in place, kept
// in a small file of its own so that a run cut short (a crash, a power cut,
// a kill) goes on from there instead of from the start.
//
// The file is 76 bytes, integers little-endian: "PTJOURN" and a version
// byte (2); the base's length when the first run began; the target's
// length; the length and CRC-32 of the patch's classic part, and 4 zero
// bytes; the base file's lasting identity (QueryLastingFileId: a volume and
// an index, zeros where the file has none); the patch position and the
// result position of the checkpoint; then the CRC-32 of the 72 bytes before
// it, so that a damaged file is refused, not trusted. It is replaced whole
// at each checkpoint (a temporary name, flushed, then renamed over it), so
// that a cut leaves the old checkpoint or the new one.
#ifndef FILECALLS_JOURNAL_H_
#define FILECALLS_JOURNAL_H_

#include <cstdint>
#include <string>

#include "files/output_owner.h"
#include "platform/win32_api.h"

struct JournalRecord {
  // Which base and patch the journal belongs to.
  uint64_t base_length = 0;  // at the start of the first run
  uint64_t target_length = 0;
  uint64_t patch_length = 0;  // the classic part's
  uint32_t patch_crc = 0;
  // The base file, as QueryLastingFileId tells it; both 0 where it cannot.
  uint64_t file_volume = 0;
  uint64_t file_index = 0;
  // The checkpoint: the result's bytes before `target_position` are in the
  // base and flushed; `patch_position` is how far the patch had been read.
  uint64_t patch_position = 0;
  uint64_t target_position = 0;
};

enum class JournalFound {
  kNone,      // no file of that name: a first run
  kFound,     // *found holds a journal, to be matched with the run
  kUnusable,  // *failure says why: damaged, or of an earlier form
  kRefused,   // *failure says it all: not a regular file, or unread
};

// How a journal found compares with the run that found it.
enum class JournalMatch {
  kSame,
  kOtherPatch,  // another patch, or a base of another length
  kOtherFile,   // kept for another file than the base
};

// `found` against `expected` (the patch, the target and the base file) and
// the base's length now, `base_length`: the first run's, or the target's
// once that run had lengthened the base or cut it.
JournalMatch MatchJournal(const JournalRecord& expected,
                          const JournalRecord& found, uint64_t base_length);

// The journal file of one run. Its name is resolved once, at Open (a link
// followed there, once); every later write and the removal act on the
// file's name in the folder found then, never on the name as it stands
// later, and only on a regular file that this run read or wrote there (the
// same file number, and the same bytes: a number is given again once its
// file is gone).
class JournalFile {
 public:
  explicit JournalFile(const OutputOwner& owner) : owner_(owner) {}
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile();

  // Resolves `name`, which must stay valid while this object lives, and
  // reads the journal there if there is one. A name that is, or leads to,
  // anything but a regular file (a device, a terminal, a FIFO, a folder)
  // is refused without being opened for reading.
  JournalFound Open(const char* name, JournalRecord* found,
                    std::string* failure);

  // Replaces the journal with `record`, durably: only where the name in
  // the folder is still the file that this run read or last wrote, or
  // none. False with the message's text in *failure.
  bool Write(const JournalRecord& record, std::string* failure);

  // Removes the journal once the run is complete, if the name still is
  // the file that this run read or last wrote; none there is no failure.
  bool Remove(std::string* failure);

  // A journal's length in bytes.
  static constexpr uint32_t kSize = 76;

 private:
  struct Identity {
    bool known = false;
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
  };
  static Identity IdentityOf(HANDLE handle);
  // Whether the name in the folder is the file of `ours_`, holding
  // `last_`; *missing when there is none.
  bool StillOurs(bool* missing) const;

  const OutputOwner owner_;
  const char* name_ = nullptr;
  HANDLE folder_ = nullptr;
  std::string leaf_;
  Identity ours_;
  uint8_t last_[kSize] = {};  // what the journal held when last read or written
};

#endif  // FILECALLS_JOURNAL_H_
