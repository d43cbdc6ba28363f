/*
 * Prints the progress and result lines and remembers in standing_on whether an unfinished line is
 * on show. That state decides whether EndProgressLine adds a line feed, and it is passed on to the
 * interrupt code. SetProgressOnTerminal has to come before the first progress line, since
 * on_terminal is read as each line is noted.
 */
#include "patchapply/progress.h"

#include <cstdio>

#include "cli/interrupt.h"

namespace {

bool on_terminal = false;
std::FILE* standing_on = nullptr;  // where a progress line stands, if any

void NoteLineStanding(std::FILE* out) {
  standing_on = out;
  SetInterruptLineEnd(on_terminal && out != nullptr ? STD_OUTPUT_HANDLE : 0);
}

bool PrintLastLine(std::FILE* out, const char* word, uint32_t crc) {
  std::fprintf(out, "\r%s. Result crc32=%08X   \n", word,
               static_cast<unsigned>(crc));
  NoteLineStanding(nullptr);
  // ferror also reports a failed write of an earlier progress line, whose own result is not looked
  // at.
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace

void SetProgressOnTerminal(bool terminal) { on_terminal = terminal; }

void PrintProgressLine(std::FILE* out, const char* label, int percentage) {
  // Noted first: an interrupt may come as soon as the line is out.
  NoteLineStanding(out);
  std::fprintf(out, "\r%s... %i%% done.", label, percentage);
  std::fflush(out);
}

void EndProgressLine() {
  if (on_terminal && standing_on != nullptr) {
    std::fputc('\n', standing_on);
    std::fflush(standing_on);
  }
  NoteLineStanding(nullptr);
}

bool PrintResultLine(std::FILE* out, uint32_t crc) {
  return PrintLastLine(out, "Done", crc);
}

bool PrintCheckedLine(std::FILE* out, uint32_t crc) {
  return PrintLastLine(out, "Checked", crc);
}
