// Where patchapply's result goes: the output handle, the records' bytes
// gathered for it, and how far the handle lags behind the result.
#ifndef PATCHAPPLY_OUTPUT_CURSOR_H_
#define PATCHAPPLY_OUTPUT_CURSOR_H_

#include <cstdint>
#include <string>

#include "platform/win32_api.h"

class OutputCursor {
 public:
  // `output` starts at position 0. In place it is a second handle on the
  // base: copied bytes are already where they belong and are not written.
  // Without an output (null) nothing is written: a dry run.
  OutputCursor(HANDLE output, const char* output_name, bool in_place)
      : output_(output), name_(output_name), in_place_(in_place) {}

  // Called once, before the first write to the output.
  void CallBeforeFirstWrite(void (*call)(void*), void* context) {
    before_first_write_ = call;
    context_ = context;
  }

  // Bytes of the result produced so far.
  uint64_t position() const { return position_; }

  // The CRC-32 of the result so far; complete after CatchUp. The records'
  // bytes are summed when they are written out, in one piece.
  uint32_t crc() const { return crc_; }

  // Appends a record's bytes (1 to MaxRunLength) at the position. They are
  // gathered and written together, before the next copied stretch.
  bool AddRecord(const uint8_t* data, uint32_t count);

  // Appends bytes copied from the base at the position (in place they are
  // there already, and are only summed).
  bool AddCopied(const uint8_t* data, uint32_t count);

  // Writes what is gathered and brings the handle to the position, where it
  // would stand had every byte been written as it came.
  bool CatchUp();

  // After a false result: "<what> '<output>': <reason>".
  const std::string& failure() const { return failure_; }

 private:
  bool Fail(const char* what);
  bool MoveHandle(uint64_t position);
  bool Write(const uint8_t* data, uint32_t count);
  // A dry run: the bytes only counted and summed.
  bool SumOnly(const uint8_t* data, uint32_t count);

  HANDLE output_;
  const char* name_;
  bool in_place_;
  void (*before_first_write_)(void*) = nullptr;
  void* context_ = nullptr;
  bool written_ = false;

  uint64_t position_ = 0;
  // Records' bytes not yet written; they belong just before the position.
  uint32_t pending_ = 0;
  // Where the handle stands. In place it stays behind while unchanged bytes
  // are passed over.
  uint64_t handle_position_ = 0;
  uint32_t crc_ = 0;
  std::string failure_;
};

#endif  // PATCHAPPLY_OUTPUT_CURSOR_H_
