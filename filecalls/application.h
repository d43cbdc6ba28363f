// One run of pt_apply_file, shared by its parts: what was opened, what the
// checking pass found, and how a failure is told, with what it leaves
// behind, to the caller's message callback and result.
#ifndef FILECALLS_APPLICATION_H_
#define FILECALLS_APPLICATION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "filecalls/file_calls.h"
#include "filecalls/journal.h"
#include "filecalls/patch_check.h"
#include "files/failure_text.h"
#include "files/file_access.h"
#include "files/output_file.h"
#include "files/output_owner.h"
#include "files/patch_format.h"
#include "include/patchtools.h"

// Patch bytes read ahead in big chunks, where the patch is not kept in
// memory: a record is only 10 to 265 bytes. Also the base's tail is summed
// through it once the patch has been read.
constexpr uint32_t kPatchBufferSize = 16 * BlockSize;

// The applier's object and a window of the result of this size (the applier
// makes windows of whole blocks): the base is read, and a new output
// written, this much at a time.
constexpr uint32_t kWindowSize = 16 * BlockSize;
constexpr uint32_t kApplierRoom = 16384;

// A run's working memory, had at its start, before any file is opened: a
// run under a tight memory limit fails there, not deep in the run.
struct ApplyMemory {
  // Patch bytes read ahead, and the base's tail summed.
  alignas(64) uint8_t patch_buffer[kPatchBufferSize];
  // The applier's object and its window.
  alignas(64) uint8_t applier[kWindowSize + kApplierRoom];
};

// What a run was asked to do: pt_file_options's flags spelled out, and what
// the programs and tests hand in beyond them.
struct RunOptions {
  bool check_only = false;
  bool has_expected_crc = false;
  uint32_t expected_crc = 0;
  bool resume = false;
  bool force = false;  // in place even where the base is mounted or in use
  const char* journal = nullptr;
  uint32_t kept_patch_limit = kDefaultKeptPatchLimit;
  AllocatedRangesQuery query_allocated_ranges = QueryAllocatedRanges;
};

struct Application {
  explicit Application(const OutputOwner& run_owner)
      : owner(run_owner), output(run_owner), journal_file(run_owner) {}

  const char* base_name;
  const char* patch_name;
  const char* output_name;  // the base's name in place
  bool in_place;
  uint64_t base_length = 0;  // as measured before the first pass
  bool base_measured = false;
  bool patch_sound = false;  // the checking pass found no fault

  FileHandle base;   // read: the source of every copied byte
  FileHandle patch;  // read
  // In place: a second, writable handle on the base, with a position of
  // its own. Into OUTPUT: the output file's handle.
  FileHandle in_place_output;
  // What OUTPUT's name (the base's in place) stood for as the run began,
  // looked at once.
  NamedFile output_found;
  OutputOwner owner;
  OutputFile output;
  HANDLE output_handle = nullptr;

  PatchFacts checked;
  // The patch's bytes, when they are kept from the checking pass.
  bool patch_kept = false;
  std::unique_ptr<uint8_t[]> kept_patch;
  uint32_t kept_count = 0;
  bool base_changed = false;   // in place: a write to the base was attempted
  std::string interrupt_line;  // in place, once the base has changed

  uint32_t crc = 0;
  // A checked patch: the base's CRC-32 is taken while it is read, over its
  // bytes before base_summed.
  bool sum_base = false;
  uint32_t base_crc = 0;
  uint64_t base_summed = 0;
  bool report_progress = true;
  // One rising progress over the whole run: in place with --expect-crc the
  // read-only pass is the first half of it, the writing pass the second.
  int progress_pass = 0;
  int progress_passes = 1;
  RunOptions options;
  // The caller's callbacks (pt_file_options), each may be null.
  void* user = nullptr;
  void (*message)(void* user, const char* text) = nullptr;
  void (*progress)(void* user, unsigned percent) = nullptr;
  void (*out_of_memory)(void* user) = nullptr;  // FileCallHooks::out_of_memory
  // The run's own, for as long as it lasts (apply_file.cc).
  ApplyMemory* memory = nullptr;

  // What the caller's pt_file_result says of a failure.
  FailureRecord failure;
  // Facts for pt_file_result.
  bool already_target = false;
  bool result_crc = false;

  // --journal: what it records, the file that keeps it, whether the run
  // goes on from a journal it found, and whether the writing pass is under
  // way (checkpoints are taken only there).
  JournalRecord journal;
  JournalFile journal_file;
  bool journal_found = false;
  bool journal_pass = false;
  // The writing pass has set the result's length and flushed it.
  bool result_final = false;
};

// Hands `text` to the caller's message callback; returns 1, a failed run's
// status, for the failures among them.
int Say(const Application* app, const std::string& text);
int SayF(const Application* app, const char* format, ...)
    PATCHTOOLS_PRINTF(2, 3);

// The failure that the result will name: `code`, the operand that `name`
// is (by pointer: one of the run's names), the system's error number. The
// first one noted stands.
void NoteFailure(Application* app, int code, const char* name, DWORD error = 0);

// Say(SystemFailure(what, name, GetLastError())), noted as PT_E_SYSTEM.
int SaySystemFailure(Application* app, const char* what, const char* name);

// Whether the patch has records: a header alone means the first
// target-length bytes of the base.
inline bool HasRecords(const Application& app) {
  return app.checked.length >= MinUsefulPatchSize;
}

// Ends a run that may have written: says what failed and what it leaves
// behind. A new output is discarded; a base patched in place cannot be
// restored, and `rerun_completes` tells whether applying the same patch
// again finishes the job (records carry the target's bytes and the copied
// bytes are the base's own, unless the base or the patch changed). Returns
// the exit status.
int Abandon(Application* app, std::string text, bool rerun_completes = true);

// Abandon with "<what> '<name>': <system reason>".
int AbandonWithError(Application* app, const char* what, const char* name,
                     DWORD error);
int AbandonWithError(Application* app, const char* what, const char* name);

// Memory that the run needs cannot be had (std::bad_alloc).
int AbandonOutOfMemory(Application* app);

int AbandonChangedPatch(Application* app);

// The base delivered no byte at `position`, where the result needed one:
// a read that failed says why; otherwise the base was cut short.
int AbandonShortBase(Application* app, uint64_t position, bool read_failed,
                     DWORD read_error);

// Before the first write to the base in place: from here on a failure or
// an interrupt leaves it partly patched, and says so (the owner's interrupt
// notes). `context` is the Application.
void NoteBaseChange(void* context);

#endif  // FILECALLS_APPLICATION_H_
