// A file that a program writes as its result (patchmake's patch,
// patchapply's output), made so that a result appears under its name only
// when it is complete.
//
// A regular file, new or existing, is written under a temporary name in the
// folder of the final file (".<program>-XXXXXX.tmp") and put in place by a
// rename at Commit; until then an existing file keeps its content. A
// symbolic link stays a link: the file it points to is the one replaced.
// Where the folder takes no new file but the existing file can be written,
// that file is written directly. Devices are written directly and never
// removed; a pipe or socket is refused.
#ifndef PATCHLIB_OUTPUT_FILE_H_
#define PATCHLIB_OUTPUT_FILE_H_

#include <cstdint>
#include <string>

#include "patchlib/file_access.h"

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Discard(); }

  // Opens `name` for writing; the name must stay valid while this object
  // lives. On failure returns false with the message's text in *failure.
  bool Open(const char* name, std::string* failure);

  HANDLE handle() const { return handle_; }

  // kRegular, kDisk or kCharacterDevice once open.
  FileKind kind() const { return kind_; }

  // A disk's length in bytes (kind() == kDisk).
  uint64_t disk_length() const { return disk_length_; }

  // Cuts or extends a regular file to `length`; leaves a device as it is.
  // False on failure (GetLastError() says why).
  bool SetLength(uint64_t length);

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

  bool CreateTemporary(const std::string& folder, HANDLE model);
  bool OpenDirectly(DWORD disposition, std::string* failure);
  // The name to remove on a failure: the file that this run made, while
  // the name still stands for it; null otherwise.
  const char* MadeHere() const;

  const char* name_ = nullptr;  // as the user gave it, for messages
  std::string final_path_;      // what the temporary file replaces
  std::string temporary_path_;
  HANDLE handle_ = nullptr;
  Way way_ = Way::kNone;
  FileKind kind_ = FileKind::kMissing;
  uint64_t disk_length_ = 0;
};

#endif  // PATCHLIB_OUTPUT_FILE_H_
