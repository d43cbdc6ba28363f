// The progress line and the result line of patchapply; their pacing is
// shared with patchmake (patchlib/progress_pacing.h).
#ifndef PATCHAPPLY_PROGRESS_H_
#define PATCHAPPLY_PROGRESS_H_

#include <cstdint>
#include <cstdio>

#include "patchlib/progress_pacing.h"

// "\rPatching file... N% done." on stdout, flushed: no line feed, so each
// line overwrites the one before.
void PrintProgressLine(std::FILE* out, int percentage);

// "\rDone. Result crc32=XXXXXXXX   \n": three blanks make it longer than any
// progress line, so it covers the last one. False when standard output
// could not take it (or an earlier line).
bool PrintResultLine(std::FILE* out, uint32_t crc);

// "\rChecked. Result crc32=XXXXXXXX   \n": the result line of a dry run.
bool PrintCheckedLine(std::FILE* out, uint32_t crc);

#endif  // PATCHAPPLY_PROGRESS_H_
