// The whole of patchmake behind its operand check, callable in-process (the
// fuzz target runs it many times in one process).
#ifndef PATCHMAKE_MAKE_PATCH_H_
#define PATCHMAKE_MAKE_PATCH_H_

#include <cstdint>
#include <cstdio>

#include "cli/report.h"

struct MakeOptions {
  // "\rMaking patch... N% done." on stderr while it works, cleared at the
  // end and before any message.
  bool show_progress = false;
  // Where to store the CRC-32 of the target as read; null for none.
  uint32_t* target_crc = nullptr;
  // The checked form: the classic patch inside an envelope with the base's
  // and the target's length and CRC-32 (files/checked_patch.h).
  bool checked = false;
  // Replace PATCH even when it names a file that is not a patch.
  bool force = false;
  // No line but one JSON object on `out` at the end, with the target's
  // CRC-32 in it.
  bool json = false;
  // Where the JSON object goes, and the progress line (the console's)
  // stands: the messages go to the console.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The file system's hole reports are not asked (every byte is read): a
  // test's run as on a file system that does not say.
  bool no_hole_reports = false;
};

// Compares the target with the base in blocks of BlockSize and writes the
// patch that turns the base into the target. Returns the exit status: 0, or
// 1 after one message on `console`, with an incomplete patch removed (a
// regular file only). Closes what it opens.
int MakePatch(Console* console, const char* target_name, const char* base_name,
              const char* patch_name, const MakeOptions& options = {});

#endif  // PATCHMAKE_MAKE_PATCH_H_
