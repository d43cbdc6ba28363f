// Patches through the standard streams and pipes: "-" as PATCH is standard
// output for patchmake and standard input for patchapply and patchlist, and
// a pipe, FIFO or socket named as PATCH is taken the same way.
//
// patchmake writes such a patch front to back, with no temporary file:
// nothing can be renamed into place or removed, so a failure or an
// interrupt says that what went out is incomplete, and ends it where no
// patch ends. patchapply reads it once into an unnamed temporary
// file and checks and applies it from there as any patch, so that a damaged
// or cut stream still changes nothing.
#ifndef FILES_PATCH_STREAM_H_
#define FILES_PATCH_STREAM_H_

#include <cstdint>
#include <string>

#include "files/checked_patch.h"
#include "files/file_access.h"
#include "files/output_file.h"
#include "files/patch_format.h"
#include "files/patch_validation.h"

// True for the operand "-", which stands for standard input or output.
bool IsStandardStreamOperand(const char* operand);

// True when the patch named `name` is a stream: "-", or a name that stands
// for a pipe, FIFO or socket.
bool IsPatchStream(const char* name);

// Standard input for "-", otherwise the file opened by name for reading.
// The handle in *file is null after a failure (GetLastError() says why);
// ReleaseInput closes it unless it is standard input.
HANDLE OpenInput(const char* name, FileHandle* file);
void ReleaseInput(FileHandle* file);

// patchmake's PATCH: a stream (standard output for "-", or a pipe or FIFO)
// written as it comes, or else an OutputFile, with the same calls.
class PatchOutput {
 public:
  // As OutputFile's.
  explicit PatchOutput(const OutputOwner& owner)
      : file_(owner), owner_(owner) {}
  PatchOutput(const PatchOutput&) = delete;
  PatchOutput& operator=(const PatchOutput&) = delete;
  // A stream left open (an exception passing) is cut, then discarded.
  ~PatchOutput() {
    CutStream();
    Discard();
  }

  // Opens PATCH. A terminal is refused: binary data on a terminal helps
  // nobody. False with the message's text in *failure. `kind`: what the
  // name stands for, where the caller has just looked.
  bool Open(const char* name, std::string* failure);
  bool Open(const char* name, FileKind kind, std::string* failure);

  HANDLE handle() const { return stream_ ? stream_handle_ : file_.handle(); }
  bool streamed() const { return stream_; }

  // As OutputFile's; a stream has nothing to put in place.
  bool Commit(std::string* failure);

  // As OutputFile's. A stream that was written to stays incomplete: true.
  bool Discard();

  // Ends a stream that stops part-way (a failure; an interrupt does the
  // same from the moment it is open) with bytes that no patch ends with,
  // wherever its last write stopped, even inside a record: so that
  // patchapply and patchlist refuse it rather than take it for a shorter
  // patch. Nothing for a file.
  void CutStream();

 private:
  OutputFile file_;
  const OutputOwner owner_;
  bool stream_ = false;
  bool stream_open_ = false;
  bool close_stream_ = false;  // opened by name, not standard output
  HANDLE stream_handle_ = nullptr;
  const char* name_ = nullptr;
  std::string interrupt_line_;
  // What ends a stream that stops part-way (patch_format.h), filled when a
  // stream is opened.
  uint8_t stream_cut_[kStreamCutSize];
};

// Reads the stream `name` ("-": standard input) to its end into an
// unnamed temporary file of `program` (TemporaryLeaf), in the system's
// temporary folder or, where no file can be made there, in the folder of
// `beside` (OUTPUT, or BASE in place), through `buffer`. On success *file holds
// the temporary file, positioned at 0, for reading as a file. False with the
// message's text in *failure, which calls the stream `what` ("the patch", "the
// target").
bool SpoolStream(const char* program, const char* name, const char* what,
                 const char* beside, uint8_t* buffer, uint32_t buffer_size,
                 FileHandle* file, std::string* failure);

// As SpoolStream, from `stream`, open already (and left open); `name` is
// for the messages.
bool SpoolOpenStream(const char* program, HANDLE stream, const char* name,
                     const char* what, const char* beside, uint8_t* buffer,
                     uint32_t buffer_size, FileHandle* file,
                     std::string* failure);

// SpoolStream for the patch.
inline bool SpoolPatchStream(const char* program, const char* name,
                             const char* beside, uint8_t* buffer,
                             uint32_t buffer_size, FileHandle* file,
                             std::string* failure) {
  return SpoolStream(program, name, "the patch", beside, buffer, buffer_size,
                     file, failure);
}

// What the file open as `handle` holds, judged from its first 64 KiB
// (ClassifyPatchStart): a patch of either form, nothing, or something else.
// Reads from position 0 and leaves the handle there; a file that cannot be
// read is kNotAPatch.
PatchLikeness ClassifyFile(HANDLE handle);

#endif  // FILES_PATCH_STREAM_H_
