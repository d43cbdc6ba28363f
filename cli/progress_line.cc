#include "cli/progress_line.h"

#include <cmath>

#include "cli/interrupt.h"

namespace {

DWORD terminal = 0;                // the standard handle, when a terminal
std::FILE* standing_on = nullptr;  // where a progress line stands, if any
int standing_length = 0;  // of the line on screen; 0 when there is none

void NoteLineStanding(std::FILE* out, int length) {
  standing_on = out;
  standing_length = length;
  SetInterruptLineEnd(out != nullptr ? terminal : 0);
}

bool PrintLastLine(std::FILE* out, const char* word, uint32_t crc, bool plain) {
  std::fprintf(
      out, plain ? "%s. Result crc32=%08X\n" : "\r%s. Result crc32=%08X   \n",
      word, static_cast<unsigned>(crc));
  NoteLineStanding(nullptr, 0);
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace

// GetTickCount itself cannot be stored: on 32-bit Windows it uses another
// calling convention.
uint32_t SystemTicks() { return static_cast<uint32_t>(GetTickCount()); }

void SetProgressTerminal(DWORD std_handle) { terminal = std_handle; }

void PrintProgressLine(std::FILE* out, const char* label, int percentage) {
  // Noted first: an interrupt may come as soon as the line is out.
  NoteLineStanding(out, standing_length);
  const int length = std::fprintf(out, "\r%s... %i%% done.", label, percentage);
  // The carriage return takes no room on screen.
  if (length > 1) standing_length = length - 1;
  std::fflush(out);
}

void EndProgressLine() {
  if (standing_on != nullptr) {
    std::fputc('\n', standing_on);
    std::fflush(standing_on);
  }
  NoteLineStanding(nullptr, 0);
}

void ClearProgressLine() {
  if (standing_on == nullptr || standing_length == 0) return;
  std::fprintf(standing_on, "\r%*s\r", standing_length, "");
  std::fflush(standing_on);
  NoteLineStanding(nullptr, 0);
}

bool PrintResultLine(std::FILE* out, uint32_t crc, bool plain) {
  return PrintLastLine(out, "Done", crc, plain);
}

bool PrintCheckedLine(std::FILE* out, uint32_t crc, bool plain) {
  return PrintLastLine(out, "Checked", crc, plain);
}
