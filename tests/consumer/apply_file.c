/* apply_file BASE PATCH OUTPUT: the patch applied to BASE into a new file
 * OUTPUT through pt_apply_file, whose messages go to standard error; the
 * result's CRC-32 goes to standard output. A C program of a user's, linked
 * with the static library (scripts/test_install.sh). */
#include <patchtools.h>
#include <stdio.h>

static void show(void* user, const char* text) {
  (void)user;
  fprintf(stderr, "apply_file: %s\n", text);
}

int main(int argc, char** argv) {
  pt_file_options options = PT_FILE_OPTIONS_INIT;
  pt_file_result result = PT_FILE_RESULT_INIT;
  int status;

  if (argc != 4) {
    fprintf(stderr, "usage: apply_file BASE PATCH OUTPUT\n");
    return 2;
  }
  options.message = show;
  status = pt_apply_file(argv[1], argv[2], argv[3], &options, &result);
  if (status != PT_OK) {
    fprintf(stderr, "apply_file: %s\n", pt_strerror(status));
    return 1;
  }
  printf("crc32=%08X\n", (unsigned)result.crc);
  return 0;
}
