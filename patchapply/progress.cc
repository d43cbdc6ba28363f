#include "patchapply/progress.h"

#include <cstdio>

void PrintProgressLine(std::FILE* out, int percentage) {
  std::fprintf(out, "\rPatching file... %i%% done.", percentage);
  std::fflush(out);
}

namespace {

bool PrintLastLine(std::FILE* out, const char* word, uint32_t crc) {
  std::fprintf(out, "\r%s. Result crc32=%08X   \n", word,
               static_cast<unsigned>(crc));
  return std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace

bool PrintResultLine(std::FILE* out, uint32_t crc) {
  return PrintLastLine(out, "Done", crc);
}

bool PrintCheckedLine(std::FILE* out, uint32_t crc) {
  return PrintLastLine(out, "Checked", crc);
}
