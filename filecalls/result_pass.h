// A pass over the patch and the base that produces the result, through the
// library's applier (include/patchtools.h): into the output, in place or
// into OUTPUT, or only its CRC-32.
#ifndef FILECALLS_RESULT_PASS_H_
#define FILECALLS_RESULT_PASS_H_

#include <cstdint>

#include "filecalls/application.h"
#include "files/file_holes.h"
#include "files/output_file.h"

// One pass that produces the result into `output` (the base's second
// handle in place, or OUTPUT's), or only its CRC-32 when `output` is null
// (a dry run, or in place the pass that proves the result before the base
// is touched). The CRC goes to app->crc, the base's to app->base_crc when
// app->sum_base. The patch must be the one that was checked: its bytes are
// fed again, and any change fails the run. A writing pass sets the result's
// length and, in place, flushes it (app->result_final). Returns 0, or the
// exit status after a message.
int ProduceResult(Application* app, HANDLE output);

// The final cut: a longer file is cut to `length`, a shorter one extended
// to it. A device keeps its length. False when it fails (GetLastError()
// says why).
bool SetOutputLength(Application* app, uint64_t length);

// The end of the bytes that the result takes from the base's positions.
uint64_t CopiedEnd(const Application& app);

// Whether the base has a hole before `end`.
bool HasHoleBefore(HoleMap* holes, uint64_t end);

// A write into a hole takes new space: before the first write, space is
// reserved for each record that lands in one of the base's `holes`, so that
// a full disk shows while the base (or the old OUTPUT) is as it was. Into
// `output`, or into the base in place when it is null. A patch that cannot
// be read here is left to the application, which says so. False when a
// reservation fails (GetLastError() says why).
bool ReserveRecordsInHoles(Application* app, HoleMap* holes,
                           OutputFile* output);

// What a journal's checkpoint claims, proved before a resumed run writes:
// the records' bytes before `end` of the result are in the base. A pass
// that only visits the records, comparing instead of writing.
enum class RecordsInBase {
  kThere,
  kMissing,          // *differs_at: the first result byte that differs
  kReadFailed,       // the base's read; GetLastError() says why
  kPatchReadFailed,  // the patch's read; GetLastError() says why
};
RecordsInBase CheckRecordsInBase(Application* app, uint64_t end,
                                 uint64_t* differs_at);

#endif  // FILECALLS_RESULT_PASS_H_
