// Where patchapply's result goes: the output handle, written a chunk at a
// time, and the running CRC-32 of the result.
#ifndef PATCHAPPLY_OUTPUT_CURSOR_H_
#define PATCHAPPLY_OUTPUT_CURSOR_H_

#include <cstdint>
#include <string>

#include "platform/win32_api.h"

// In place, changed spans of a chunk whose gap is at most this many bytes are
// written as one: rewriting unchanged bytes with their own values is
// harmless, and cheaper than a seek and a write more.
constexpr uint32_t kJoinGap = 4096;

class OutputCursor {
 public:
  // `output` starts at position 0. In place it is a second handle on the
  // base: only the changed spans of each chunk are written. Without an
  // output (null) nothing is written: a dry run. `new_file`: the output is
  // a regular file made for this run, which reads as zeros wherever nothing
  // is written; runs of whole zero blocks are then left as holes.
  OutputCursor(HANDLE output, const char* output_name, bool in_place,
               bool new_file = false)
      : output_(output),
        name_(output_name),
        in_place_(in_place),
        new_file_(new_file && output != nullptr && !in_place) {}

  // Called once, before the first write to the output.
  void CallBeforeFirstWrite(void (*call)(void*), void* context) {
    before_first_write_ = call;
    context_ = context;
  }

  // Bytes of the result produced so far: where the next chunk starts.
  uint64_t position() const { return position_; }

  // The CRC-32 of the result so far.
  uint32_t crc() const { return crc_; }

  // In place: bytes [from, to) of the chunk at `chunk` (which starts at the
  // position) differ from the base's and are written. Spans come in
  // increasing order; one that is done may be written at once, so its bytes
  // must be final.
  bool MarkChanged(const uint8_t* chunk, uint32_t from, uint32_t to);

  // The next `count` bytes of the result, final: summed, and written whole
  // into a new output, only their changed spans in place.
  bool PutChunk(const uint8_t* chunk, uint32_t count);

  // Whether the next `count` bytes of the result, all zeros, may be passed
  // over without a write: in place where the base holds zeros already (a
  // hole), in a dry run, and in a new file.
  bool CanSkipZeros() const {
    return output_ == nullptr || in_place_ || new_file_;
  }

  // The next `count` bytes of the result are zeros that the output already
  // holds (CanSkipZeros): summed without going through them.
  void SkipZeros(uint64_t count);

  // After a false result: "<what> '<output>': <reason>".
  const std::string& failure() const { return failure_; }

 private:
  bool Fail(const char* what);
  // Writes bytes [from, to) of the chunk at their place in the output.
  bool WriteSpan(const uint8_t* chunk, uint32_t from, uint32_t to);
  // Into a new file: the chunk with its runs of whole zero blocks left out.
  bool WriteLeavingHoles(const uint8_t* chunk, uint32_t count);

  HANDLE output_;
  const char* name_;
  bool in_place_;
  bool new_file_;
  void (*before_first_write_)(void*) = nullptr;
  void* context_ = nullptr;
  bool written_ = false;

  uint64_t position_ = 0;
  // In place: the changed span of the chunk not yet written.
  bool has_span_ = false;
  uint32_t span_from_ = 0;
  uint32_t span_to_ = 0;
  // Where the handle stands.
  uint64_t handle_position_ = 0;
  uint32_t crc_ = 0;
  std::string failure_;
};

#endif  // PATCHAPPLY_OUTPUT_CURSOR_H_
