#include "cli/progress_line.h"

#include "cli/interrupt.h"

// GetTickCount itself cannot be stored: on 32-bit Windows it uses another
// calling convention.
uint32_t SystemTicks() { return static_cast<uint32_t>(GetTickCount()); }

void ProgressLine::NoteStanding(std::FILE* out, int length) {
  standing_on_ = out;
  standing_length_ = length;
  SetInterruptLineEnd(out != nullptr ? terminal_ : 0);
}

bool ProgressLine::PrintLast(std::FILE* out, const char* word, uint32_t crc,
                             bool plain) {
  std::fprintf(
      out, plain ? "%s. Result crc32=%08X\n" : "\r%s. Result crc32=%08X   \n",
      word, static_cast<unsigned>(crc));
  NoteStanding(nullptr, 0);
  return std::fflush(out) == 0 && !std::ferror(out);
}

void ProgressLine::Print(std::FILE* out, const char* label, int percentage) {
  // Noted first: an interrupt may come as soon as the line is out.
  NoteStanding(out, standing_length_);
  const int length = std::fprintf(out, "\r%s... %i%% done.", label, percentage);
  // The carriage return takes no room on screen.
  if (length > 1) standing_length_ = length - 1;
  std::fflush(out);
}

void ProgressLine::End() {
  if (standing_on_ != nullptr) {
    std::fputc('\n', standing_on_);
    std::fflush(standing_on_);
  }
  NoteStanding(nullptr, 0);
}

void ProgressLine::Clear() {
  if (standing_on_ == nullptr || standing_length_ == 0) return;
  std::fprintf(standing_on_, "\r%*s\r", standing_length_, "");
  std::fflush(standing_on_);
  NoteStanding(nullptr, 0);
}

bool ProgressLine::PrintResult(std::FILE* out, uint32_t crc, bool plain) {
  return PrintLast(out, "Done", crc, plain);
}

bool ProgressLine::PrintChecked(std::FILE* out, uint32_t crc, bool plain) {
  return PrintLast(out, "Checked", crc, plain);
}
