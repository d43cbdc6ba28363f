// patchlist PATCH
//
// Prints PATCH as upper-case hexadecimal text: the target length, then one
// line per record with its offset and its data bytes (patch_listing.cc).
#include <cstdio>

#include "patchlist/patch_listing.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: patchlist PATCH\n");
    return 2;
  }
  return ListPatchFile(argv[1], stdout);
}
