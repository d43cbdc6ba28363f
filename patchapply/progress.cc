#include "patchapply/progress.h"

#include <cstdio>

void PrintProgressLine(int percentage) {
  std::printf("\rPatching file... %i%% done.", percentage);
  std::fflush(stdout);
}

void PrintResultLine(uint32_t crc) {
  std::printf("\rDone. Result crc32=%08X   \n", static_cast<unsigned>(crc));
  std::fflush(stdout);
}
