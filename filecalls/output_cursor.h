// Where patchapply's result goes: the bytes that the library's applier
// writes, each at its offset, into the output handle.
#ifndef FILECALLS_OUTPUT_CURSOR_H_
#define FILECALLS_OUTPUT_CURSOR_H_

#include <cstdint>
#include <string>

#include "platform/win32_api.h"

class OutputCursor {
 public:
  // `output` starts at position 0. In place it is a second handle on the
  // base. `new_file`: the output is a regular file made for this run,
  // which reads as zeros wherever nothing is written; runs of whole zero
  // blocks are then left as holes.
  OutputCursor(HANDLE output, const char* output_name, bool new_file)
      : output_(output), name_(output_name), new_file_(new_file) {}

  // Called once, before the first write to the output.
  void CallBeforeFirstWrite(void (*call)(void*), void* context) {
    before_first_write_ = call;
    context_ = context;
  }

  // Writes `count` bytes of the result at `offset`; the handle is moved
  // only where a write does not start where the last one ended.
  bool Write(uint64_t offset, const uint8_t* bytes, uint32_t count);

  // After a false result: "<what> '<output>': <reason>".
  const std::string& failure() const { return failure_; }

 private:
  bool Fail(const char* what);
  bool WriteSpan(uint64_t offset, const uint8_t* bytes, uint32_t count);
  // Into a new file: the bytes with their runs of whole zero blocks left
  // out.
  bool WriteLeavingHoles(uint64_t offset, const uint8_t* bytes, uint32_t count);

  HANDLE output_;
  const char* name_;
  bool new_file_;
  void (*before_first_write_)(void*) = nullptr;
  void* context_ = nullptr;
  bool written_ = false;
  // Where the handle stands.
  uint64_t handle_position_ = 0;
  std::string failure_;
};

#endif  // FILECALLS_OUTPUT_CURSOR_H_
