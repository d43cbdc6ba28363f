/*
 * Gives a fuzz target real files to pass by path and memory streams to print into, then hands back
 * both as strings to compare. The first path asked for creates one folder that later paths share.
 * Failed setup aborts, while a file that cannot be opened for reading is an ordinary result.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::string scratch_dir;

void RemoveScratch() {
  if (scratch_dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir, ignored);
}

const std::string& ScratchDir() {
  if (scratch_dir.empty()) {
    std::error_code ignored;
    std::string base = std::filesystem::is_directory("/dev/shm", ignored)
                           ? "/dev/shm"
                           : "/tmp";
    if (const char* tmp = std::getenv("FUZZ_SCRATCH")) base = tmp;
    std::string pattern = base + "/patchtools-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratch_dir = pattern;
    // Registered once scratch_dir is constructed, so it runs before that string's destructor.
    std::atexit(RemoveScratch);
  }
  return scratch_dir;
}

}  // namespace

std::string ScratchPath(const char* name) { return ScratchDir() + "/" + name; }

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked too, since buffered bytes may fail only when flushed.
  if (f == nullptr || (size != 0 && std::fwrite(data, 1, size, f) != size) ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  WriteWholeFile(path, reinterpret_cast<const uint8_t*>(data.data()),
                 data.size());
}

bool ReadWholeFile(const std::string& path, std::string* data) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  data->clear();
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    data->append(chunk, n);
  std::fclose(f);
  return true;
}

std::FILE* FuzzFailureStream() { return stderr; }

CapturedOutput::CapturedOutput() {
  out_stream_ = open_memstream(&out_buffer_, &out_size_);
  err_stream_ = open_memstream(&err_buffer_, &err_size_);
  if (out_stream_ == nullptr || err_stream_ == nullptr) std::abort();
}

void CapturedOutput::Finish() {
  if (finished_) return;
  finished_ = true;
  // open_memstream settles buffer and size only at a flush or close, so closing precedes copying;
  // the buffers are then ours to free.
  std::fclose(out_stream_);
  std::fclose(err_stream_);
  out_.assign(out_buffer_, out_size_);
  err_.assign(err_buffer_, err_size_);
  std::free(out_buffer_);
  std::free(err_buffer_);
}

CapturedOutput::~CapturedOutput() { Finish(); }

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the highest byte: 00 01 followed by six zeros gives 256.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool IsOneLine(const std::string& text) {
  // Empty text needs its own test: find gives npos, and size() - 1 wraps to the same value.
  return !text.empty() && text.find('\n') == text.size() - 1;
}
