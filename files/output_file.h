// A file that a program writes as its result (patchmake's patch,
// patchapply's output), made so that a result appears under its name only
// when it is complete.
//
// A regular file, new or existing, is written under a temporary name in the
// folder of the final file (".<program>-XXXXXX.tmp"), named relative to that
// open folder, and put in place by a rename at Commit, after which the folder
// is flushed; until then an existing file keeps its content. The new file
// gets the old one's owner, permissions, access list and other extended
// attributes. A symbolic link stays a link: the file it points to is the one
// replaced, or created when it does not exist; a link loop is refused. An
// existing file is written directly only where the folder takes no new file
// (no permission, a read-only file system) or where a rename would change
// its owner (another user's file, e.g. in a sticky folder); any other
// failure to make the temporary file refuses the run with the old file as it
// was. Devices are written directly and never removed; a pipe or socket is
// refused.
#ifndef FILES_OUTPUT_FILE_H_
#define FILES_OUTPUT_FILE_H_

#include <cstdint>
#include <string>

#include "files/file_access.h"
#include "files/output_owner.h"
#include "platform/result_folder.h"

class OutputFile {
 public:
  // The owner's name goes into the temporary file's name, and what an
  // interrupt must remove or say is noted with it.
  explicit OutputFile(const OutputOwner& owner) : owner_(owner) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Opens `name` for writing; the name must stay valid while this object
  // lives. On failure returns false with the message's text in *failure.
  bool Open(const char* name, std::string* failure);

  // Opens a new regular file under a temporary name in `folder`, to be put
  // in place over `leaf` there at Commit: for a file that is named once and
  // written again and again, whose folder the caller keeps open while this
  // object lives. `name` is for messages. On failure returns false with the
  // message's text in *failure.
  bool OpenInFolder(HANDLE folder, const char* leaf, const char* name,
                    std::string* failure);

  HANDLE handle() const { return handle_; }

  // kRegular, kDisk or kCharacterDevice once open.
  FileKind kind() const { return kind_; }

  // A disk's length in bytes (kind() == kDisk).
  uint64_t disk_length() const { return disk_length_; }

  // Cuts or extends a regular file to `length`; leaves a device as it is.
  // False on failure (GetLastError() says why).
  bool SetLength(uint64_t length);

  // Before the first write: makes a regular file `length` bytes long, all
  // of it a hole where the file system can have them, so that bytes that
  // are never written take no space. `sparse`: the file is to keep holes
  // where the file system needs to be told so (Windows, which then
  // reserves none of its space; without it, the whole length is reserved).
  // False on failure (GetLastError() says why).
  bool Reserve(uint64_t length, bool sparse);

  // Then reserves the space of bytes [offset, offset + length) of a regular
  // file (ReserveZeros: the file is new, all zeros), so that a full disk
  // shows before any writing. False on failure (GetLastError() says why),
  // with the file's length back at 0.
  bool ReserveRange(uint64_t offset, uint64_t length);

  // Puts the written file in place. On failure returns false with the
  // message's text in *failure, and the temporary file is gone.
  bool Commit(std::string* failure);

  // Gives up: removes what this run created, if it is still the same file.
  // True when the output is an existing file that was being written
  // directly and is now incomplete.
  bool Discard();

 private:
  enum class Way {
    kNone,
    kReplace,   // a temporary file, renamed over the final name at Commit
    kCreated,   // a new file of the final name, made directly
    kExisting,  // an existing file, written directly
    kDevice,
  };

  enum class Made { kDone, kFailed, kDirectly };
  // A temporary file in folder_; kDirectly when the existing file is to be
  // written directly instead. `model` is the existing file, or null.
  Made CreateTemporary(HANDLE model, std::string* failure);
  bool OpenDirectly(bool existed, std::string* failure);
  // The name in folder_ to remove on a failure: the file that this run
  // made, while the name still stands for it; null otherwise.
  const char* MadeHere() const;

  const OutputOwner owner_;
  const char* name_ = nullptr;  // as the user gave it, for messages
  HANDLE folder_ = nullptr;     // of the final file, links followed
  bool own_folder_ = true;      // false: the caller's, left open
  std::string leaf_;            // the final file's name in folder_
  std::string temporary_leaf_;
  std::string interrupt_line_;  // while an existing file is written directly
  HANDLE handle_ = nullptr;
  Way way_ = Way::kNone;
  FileKind kind_ = FileKind::kMissing;
  uint64_t disk_length_ = 0;
};

// A name for a temporary file of `program`, ".<program>-XXXXXX<suffix>": six
// letters or digits, short whatever the final name. *state starts at 0 and
// moves on at each call, so that a retry after a clash gets another name.
std::string TemporaryLeaf(const char* program, uint32_t* state,
                          const char* suffix);

// A new file under a temporary name of `program` (TemporaryLeaf), another
// name tried while the one made up exists already: `create(leaf)` makes it
// (CREATE_NEW). Its handle, with *leaf its name, or INVALID_HANDLE_VALUE
// with GetLastError() saying why (ERROR_FILE_EXISTS: every name tried was
// taken).
template <typename Create>
HANDLE CreateUnderTemporaryName(const char* program, const char* suffix,
                                std::string* leaf, Create create) {
  uint32_t seed = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *leaf = TemporaryLeaf(program, &seed, suffix);
    const HANDLE handle = create(leaf->c_str());
    if (handle != INVALID_HANDLE_VALUE) return handle;
    if (GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// Reserves the space of bytes [offset, offset + length) of a regular file,
// which must read as zeros there (a hole, or a new file), so that writing
// them cannot run out of space. Where the file system reserves no space
// ahead (ReserveFileRange: ERROR_NOT_SUPPORTED), the zeros are written,
// which takes their blocks and changes no byte; the handle's position is
// put back. A refusal is never taken for a reservation. False on failure
// (GetLastError() says why), such as a full disk: blocks already taken by
// writing zeros stay taken.
bool ReserveZeros(HANDLE file, uint64_t offset, uint64_t length);

// A file patched in place that will be longer: its space for `length` bytes
// reserved before the first write, so that a full disk shows while the file
// is still as it was (its old length kept). Where the file system reserves
// no space ahead, zeros are written behind the old end instead. True for
// anything but a regular file, and for one that is long enough; otherwise
// false on failure (GetLastError() says why). `known_length` is the file's
// length as last measured: no larger target needs no system call at all.
bool ReserveInPlace(HANDLE file, uint64_t known_length, uint64_t length);

#endif  // FILES_OUTPUT_FILE_H_
