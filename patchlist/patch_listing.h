// The whole of patchlist behind its operand check, callable in-process (the
// fuzz target runs it many times in one process).
#ifndef PATCHLIST_PATCH_LISTING_H_
#define PATCHLIST_PATCH_LISTING_H_

#include <cstdio>

#include "cli/report.h"

// Lists the patch named `patch_name` to `out` and returns the exit status:
// 0 for a complete listing of a sound patch; 1, after one message on
// `console`, when the patch cannot be opened or read, is one that
// patchapply refuses on its own (cut short, a record beyond the target or
// out of order: with patchapply's message), or `out` cannot be written. A
// checked patch's envelope fields come before the classic listing. With
// `summary`, a few lines instead of the listing: the form, the envelope, the
// records' figures and the verdict, read up to the first record that patchapply
// would refuse. With `json`, the summary's facts as one JSON object
// instead, printed also when the patch cannot be read or is unsound (the
// message still goes to the console). Closes what it opens.
int ListPatchFile(Console* console, const char* patch_name, std::FILE* out,
                  bool summary = false, bool json = false);

#endif  // PATCHLIST_PATCH_LISTING_H_
