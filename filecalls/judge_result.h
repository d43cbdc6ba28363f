// What a pass's result says: about the base, against --expect-crc, and in a
// dry run's result line.
#ifndef FILECALLS_JUDGE_RESULT_H_
#define FILECALLS_JUDGE_RESULT_H_

#include "filecalls/application.h"

// After a pass that took the base's CRC-32 (a checked patch): what the
// base is to the patch decides, then the result's CRC-32. *up_to_date when
// the base already is the target, which is said on stderr; in place the run
// then ends there, with nothing written. Returns 0, or the exit status after
// a message.
int JudgeResult(Application* app, bool* up_to_date);

// --check: the result's CRC-32 without writing anything.
int DryRun(Application* app);

#endif  // FILECALLS_JUDGE_RESULT_H_
