// Shared by the fuzz targets: a scratch folder for the files the programs
// open, and capture of what they print.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A path in this process's scratch folder (on tmpfs where there is one),
// removed with everything in it when the process exits.
std::string ScratchPath(const char* name);

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);
void WriteWholeFile(const std::string& path, const std::string& data);

// The file's bytes; false when it does not exist.
bool ReadWholeFile(const std::string& path, std::string* data);

// Two streams in memory for a program core to print to, in place of
// standard output and error.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  std::FILE* out_stream() const { return out_stream_; }
  std::FILE* err_stream() const { return err_stream_; }
  // What was printed so far; ends the capture.
  void Finish();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::FILE* out_stream_ = nullptr;
  std::FILE* err_stream_ = nullptr;
  char* out_buffer_ = nullptr;
  char* err_buffer_ = nullptr;
  size_t out_size_ = 0;
  size_t err_size_ = 0;
  std::string out_;
  std::string err_;
  bool finished_ = false;
};

// A little-endian 64-bit field.
uint64_t Load64(const uint8_t* p);

// True when `text` is exactly one line, ending in a line feed.
bool IsOneLine(const std::string& text);

// Stops the fuzzer with a message when `condition` is false: libFuzzer
// keeps the input that did it.
#define FUZZ_CHECK(condition, ...)                                         \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(FuzzFailureStream(), "check failed: %s: ", #condition); \
      std::fprintf(FuzzFailureStream(), __VA_ARGS__);                      \
      std::fputc('\n', FuzzFailureStream());                               \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

// Where a failed check is told: the real standard error.
std::FILE* FuzzFailureStream();

#endif  // FUZZ_FUZZ_SUPPORT_H_
