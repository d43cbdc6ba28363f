/* apply_stdin: applies the patch that arrives on standard input.
 *
 *   apply_stdin BASE OUTPUT < PATCH     the result into a new file OUTPUT
 *   apply_stdin --in-place BASE < PATCH the result into BASE itself
 *
 * A progress line goes to standard error; at the end the result's CRC-32
 * goes to standard output. All the memory the library uses is the array
 * `memory` below. */
#define _FILE_OFFSET_BITS 64
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <patchtools.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

struct files {
  int base;
  int output; /* the base itself in place */
};

static int read_base(void *user, uint64_t offset, void *buf, size_t n,
                     size_t *got) {
  const struct files *f = user;
  *got = 0;
  while (*got < n) {
    ssize_t r = pread(f->base, (char *)buf + *got, n - *got,
                      (off_t)(offset + *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break; /* the base ends here */
    *got += (size_t)r;
  }
  return 0;
}

static int write_output(void *user, uint64_t offset, const void *bytes,
                        size_t n) {
  const struct files *f = user;
  while (n > 0) {
    ssize_t w = pwrite(f->output, bytes, n, (off_t)offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    bytes = (const char *)bytes + w;
    n -= (size_t)w;
    offset += (uint64_t)w;
  }
  return 0;
}

static int set_length(void *user, uint64_t length) {
  return ftruncate(((const struct files *)user)->output, (off_t)length);
}

static int sync_output(void *user) {
  return fsync(((const struct files *)user)->output);
}

/* The percentage of the result that is final, when it changes. */
static void show_progress(const pt_applier *a, int *shown) {
  uint64_t done = 0, length = 0;
  pt_progress(a, NULL, &done, &length);
  int percent = length == 0 ? 0 : (int)(done * 100 / length);
  if (percent != *shown) {
    fprintf(stderr, "\rPatching... %d%%", percent);
    *shown = percent;
  }
}

int main(int argc, char **argv) {
  static unsigned char memory[1 << 20]; /* the applier and its window */
  static unsigned char piece[1 << 16];
  struct files f;
  pt_apply_options options = PT_APPLY_OPTIONS_INIT;
  pt_target_ops ops = PT_TARGET_OPS_INIT;
  pt_applier *a = NULL;
  int status, shown = -1;
  uint32_t crc = 0;

  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("apply_stdin with libpatchtools %s\n", pt_version());
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: apply_stdin BASE OUTPUT < PATCH\n"
                    "       apply_stdin --in-place BASE < PATCH\n");
    return 2;
  }
  if (strcmp(argv[1], "--in-place") == 0) {
    options.flags = PT_IN_PLACE;
    f.base = f.output = open(argv[2], O_RDWR);
  } else {
    f.base = open(argv[1], O_RDONLY);
    f.output = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (f.base < 0 || f.output < 0) {
    perror("apply_stdin: open");
    return 1;
  }

  ops.read = read_base;
  ops.write = write_output;
  ops.set_length = set_length;
  ops.sync = sync_output;
  if (pt_applier_size() > sizeof memory) return 1;
  status = pt_applier_init(memory, sizeof memory, &ops, &f, &options, &a);

  while (status == PT_OK) {
    ssize_t n = read(STDIN_FILENO, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("apply_stdin: reading the patch");
      return 1;
    }
    if (n == 0) {
      status = pt_finish(a, &crc);
      show_progress(a, &shown);
      break;
    }
    status = pt_feed(a, piece, (size_t)n, NULL);
    show_progress(a, &shown);
  }
  fprintf(stderr, "\n");
  if (status != PT_OK) {
    /* In place the base may now be partly patched; the whole patch again
       completes it. */
    fprintf(stderr, "apply_stdin: %s\n", pt_strerror(status));
    return 1;
  }
  printf("crc32=%08X\n", (unsigned)crc);
  return 0;
}
