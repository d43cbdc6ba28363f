// patchapply behind its operand check: the library's pt_apply_file (with
// the program's hooks: its interrupt notes, its way to say "out of memory",
// its facts for --json) and the printing around it. Callable in-process (the
// fuzz target runs it many times in one process).
#ifndef PATCHAPPLY_APPLY_PATCH_H_
#define PATCHAPPLY_APPLY_PATCH_H_

#include <cstdint>
#include <cstdio>

#include "cli/progress_line.h"
#include "cli/report.h"
#include "include/patchtools.h"

struct ApplyOptions {
  bool quiet = false;  // no progress lines; the result line stays
  // The result line as a plain line, without the carriage return and the
  // blanks that cover a progress line (quiet, into a file or pipe).
  bool plain_last_line = false;
  // No progress or result lines: one JSON object on `out` at the end.
  bool json = false;
  bool check_only = false;  // a dry run: nothing is opened for writing
  // The CRC-32 that the result must have.
  bool has_expected_crc = false;
  uint32_t expected_crc = 0;
  // A checked patch is applied to a base that is neither its base nor its
  // target (one partly patched by an interrupted run); the result must still
  // have the target's CRC-32.
  bool resume = false;
  // In place even where BASE is mounted, attached to a loop device or
  // otherwise in use.
  bool force = false;
  // In place: the run's last checkpoint is kept in this file, and a run
  // that finds it goes on from there (journal.h). Null: no journal.
  const char* journal = nullptr;
  // `out` is a terminal: a progress line standing there is ended before a
  // message, and after an interrupt.
  bool progress_on_terminal = false;
  // Where the progress and result lines go (the messages go to the
  // console).
  std::FILE* out = stdout;
  // What tests replace for a run: the limit of a patch kept in memory (0:
  // every patch read from the file twice), the clock of the progress
  // lines, the file system's hole reports (none: every byte read).
  uint32_t kept_patch_limit = PT_FILE_KEPT_PATCH_LIMIT;
  TickSource progress_ticks = SystemTicks;
  bool no_hole_reports = false;
};

// Applies the patch to the base: in place when `output_name` is null,
// otherwise into a new file of that name. Prints the progress and result
// lines on `options.out`, with the console's progress line; returns the
// exit status, 0 or 1 after one message on `console`. Closes what it opens.
int ApplyPatch(Console* console, const char* base_name, const char* patch_name,
               const char* output_name,
               const ApplyOptions& options = ApplyOptions());

#endif  // PATCHAPPLY_APPLY_PATCH_H_
