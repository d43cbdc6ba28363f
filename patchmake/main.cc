// patchmake TARGET BASE PATCH
//
// Compares TARGET with BASE in blocks of BlockSize and writes PATCH, which
// turns BASE into TARGET: the target's length, then one record for each group
// of differing bytes, carrying the target's bytes there (make_patch.cc).
#include <cstdio>

#include "patchlib/interrupt.h"
#include "patchmake/make_patch.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: patchmake TARGET BASE PATCH\n");
    return 2;
  }
  InstallInterruptHandler();
  return MakePatch(argv[1], argv[2], argv[3]);
}
