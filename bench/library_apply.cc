// The library's applier as an updater would run it, for bench/run_bench.py
// to time beside patchapply on the same files in the same run: the whole
// patch read into memory first, then fed in pieces of 64 KiB; the base read
// and the result written through pread/pwrite, with a window of 1 MiB, and
// the result flushed at the end as patchapply flushes it.
//
//   library_apply BASE PATCH OUTPUT
//   library_apply --in-place BASE PATCH
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "include/patchtools.h"

namespace {

struct Files {
  int base;
  int output;
};

int ReadBase(void* user, uint64_t offset, void* buf, size_t n, size_t* got) {
  const Files* f = static_cast<const Files*>(user);
  *got = 0;
  while (*got < n) {
    const ssize_t r = pread(f->base, static_cast<char*>(buf) + *got, n - *got,
                            static_cast<off_t>(offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 1;
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

int WriteOutput(void* user, uint64_t offset, const void* bytes, size_t n) {
  const Files* f = static_cast<const Files*>(user);
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = pwrite(f->output, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 1;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

int SetLength(void* user, uint64_t length) {
  return ftruncate(static_cast<const Files*>(user)->output,
                   static_cast<off_t>(length));
}

int Sync(void* user) { return fsync(static_cast<const Files*>(user)->output); }

bool ReadWhole(const char* name, std::vector<uint8_t>* bytes) {
  const int fd = open(name, O_RDONLY);
  if (fd < 0) return false;
  uint8_t piece[1 << 16];
  ssize_t n;
  while ((n = read(fd, piece, sizeof piece)) > 0) {
    bytes->insert(bytes->end(), piece, piece + n);
  }
  close(fd);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool in_place = argc == 4 && std::strcmp(argv[1], "--in-place") == 0;
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: library_apply BASE PATCH OUTPUT\n"
                 "       library_apply --in-place BASE PATCH\n");
    return 2;
  }
  const char* base_name = in_place ? argv[2] : argv[1];
  const char* patch_name = in_place ? argv[3] : argv[2];
  std::vector<uint8_t> patch;
  if (!ReadWhole(patch_name, &patch)) {
    std::perror(patch_name);
    return 1;
  }
  Files files;
  files.base = open(base_name, in_place ? O_RDWR : O_RDONLY);
  files.output =
      in_place ? files.base : open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (files.base < 0 || files.output < 0) {
    std::perror("open");
    return 1;
  }
  pt_target_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.struct_size = sizeof ops;
  ops.read = ReadBase;
  ops.write = WriteOutput;
  ops.set_length = SetLength;
  ops.sync = Sync;
  const pt_apply_options options = {sizeof options, in_place ? PT_IN_PLACE : 0u,
                                    0, 0, 0};
  static uint8_t memory[(1 << 20) + 4096];
  pt_applier* a = nullptr;
  int status =
      pt_applier_init(memory, sizeof memory, &ops, &files, &options, &a);
  for (size_t at = 0; status == PT_OK && at < patch.size(); at += 1 << 16) {
    const size_t n =
        patch.size() - at < (1 << 16) ? patch.size() - at : size_t{1} << 16;
    status = pt_feed(a, patch.data() + at, n, nullptr);
  }
  uint32_t crc = 0;
  if (status == PT_OK) status = pt_finish(a, &crc);
  if (status != PT_OK) {
    std::fprintf(stderr, "library_apply: %s\n", pt_strerror(status));
    return 1;
  }
  std::printf("crc32=%08X\n", static_cast<unsigned>(crc));
  return 0;
}
