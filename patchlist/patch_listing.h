// The whole of patchlist behind its operand check, callable in-process (the
// fuzz target runs it many times in one process).
#ifndef PATCHLIST_PATCH_LISTING_H_
#define PATCHLIST_PATCH_LISTING_H_

#include <cstdio>

// Lists the patch named `patch_name` to `out` and returns the exit status:
// 0 for a complete listing; 1, after one line on stderr, when the patch
// cannot be opened or read, is cut short, or `out` cannot be written. Closes
// what it opens.
int ListPatchFile(const char* patch_name, std::FILE* out,
                  std::FILE* err = stderr);

#endif  // PATCHLIST_PATCH_LISTING_H_
