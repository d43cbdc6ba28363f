// The progress line and the result line of patchapply; their pacing is
// shared with patchmake (cli/progress_pacing.h).
#ifndef PATCHAPPLY_PROGRESS_H_
#define PATCHAPPLY_PROGRESS_H_

#include <cstdint>
#include <cstdio>

#include "cli/progress_pacing.h"

// The label of a real run's progress lines, and of a dry run's.
constexpr const char* kPatchingLabel = "Patching file";
constexpr const char* kCheckingLabel = "Checking patch";

// Whether `out` is a terminal: only there is a progress line ended before a
// message on stderr (and after an interrupt), so that the message starts on
// a line of its own. Elsewhere the output stays as it always was.
void SetProgressOnTerminal(bool on_terminal);

// "\r<label>... N% done." on `out`, flushed: no line feed, so each line
// overwrites the one before.
void PrintProgressLine(std::FILE* out, const char* label, int percentage);

// On a terminal, "\n" after a progress line that still stands there; called
// before every message.
void EndProgressLine();

// "\rDone. Result crc32=XXXXXXXX   \n": three blanks make it longer than any
// progress line, so it covers the last one. False when standard output
// could not take it (or an earlier line).
bool PrintResultLine(std::FILE* out, uint32_t crc);

// "\rChecked. Result crc32=XXXXXXXX   \n": the result line of a dry run.
bool PrintCheckedLine(std::FILE* out, uint32_t crc);

#endif  // PATCHAPPLY_PROGRESS_H_
