#include "patchapply/progress.h"

#include <cstdio>

void PrintProgressLine(int percentage) {
  std::printf("\rPatching file... %i%% done.", percentage);
  std::fflush(stdout);
}

namespace {

bool PrintLastLine(const char* word, uint32_t crc) {
  std::printf("\r%s. Result crc32=%08X   \n", word, static_cast<unsigned>(crc));
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

bool PrintResultLine(uint32_t crc) { return PrintLastLine("Done", crc); }

bool PrintCheckedLine(uint32_t crc) { return PrintLastLine("Checked", crc); }
