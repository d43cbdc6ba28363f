// How much of a run is done, as the progress lines show it; the same
// figure in pt_apply_file's progress callback and patchmake's own lines.
#ifndef FILES_PROGRESS_PERCENTAGE_H_
#define FILES_PROGRESS_PERCENTAGE_H_

#include <cstdint>

// position * 100 / target_length in IEEE double arithmetic, each step rounded
// to nearest, the quotient rounded to an integer with ties to even; 0 for a
// target length of 0.
int ProgressPercentage(uint64_t position, uint64_t total);

// The same within a run of `passes` passes over the same bytes, `pass`
// of them done before this one: one figure that rises over the whole run.
inline int ProgressPercentage(uint64_t position, uint64_t total, int pass,
                              int passes) {
  return (pass * 100 + ProgressPercentage(position, total)) / passes;
}

#endif  // FILES_PROGRESS_PERCENTAGE_H_
