// patchapply BASE PATCH [OUTPUT]
//
// Turns BASE into the target that PATCH describes: in place with two
// operands, into a new OUTPUT with three (BASE then stays as it is); further
// operands are ignored (apply_patch.cc).
#include <cstdio>

#include "patchapply/apply_patch.h"
#include "patchlib/interrupt.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: patchapply BASE PATCH [OUTPUT]\n");
    return 2;
  }
  InstallInterruptHandler();
  return ApplyPatch(argv[1], argv[2], argc > 3 ? argv[3] : nullptr);
}
