// The file calls of include/patchtools.h in their run's own form: the
// public options and result, and beside them the hooks (the program that
// owns the files, with its interrupt notes; what tests replace).
// pt_apply_file_hooked is ApplyFile with the caller's pt_file_hooks taken
// in, pt_apply_file the same without them; pt_make_file* MakeFile.
#ifndef FILECALLS_FILE_CALLS_H_
#define FILECALLS_FILE_CALLS_H_

#include <cstdint>

#include "files/file_holes.h"
#include "files/output_owner.h"
#include "include/patchtools.h"
#include "platform/win32_api.h"

// Patches up to this many bytes are read once, into memory, and both
// passes take their bytes from there; longer ones are read from the file
// twice.
constexpr uint32_t kDefaultKeptPatchLimit = PT_FILE_KEPT_PATCH_LIMIT;

// What a run found out about its files, for a caller that reports it in
// full (the programs' --json); each group is filled once it is known.
struct FileCallFacts {
  bool checked_form = false;  // the patch is (or is made) a checked one
  // The patch: its length in bytes, the target's length, the records and
  // the target bytes that they carry. Applying: once the patch was checked.
  bool patch_known = false;
  uint64_t patch_length = 0;
  uint64_t target_length = 0;
  uint64_t records = 0;
  uint64_t bytes_replaced = 0;
  // The base's length, once measured (making: a file of a known length, or
  // the checked patch's sum); its CRC-32 where a checked patch carries it.
  bool base_known = false;
  uint64_t base_length = 0;
  bool base_crc_known = false;
  uint32_t base_crc = 0;
};

struct FileCallHooks {
  // Its name starts temporary names and the interrupt line; its notes say
  // what an interrupt must undo.
  OutputOwner owner;
  // 0: every patch read from the file twice.
  uint32_t kept_patch_limit = kDefaultKeptPatchLimit;
  AllocatedRangesQuery query_allocated_ranges = QueryAllocatedRanges;
  // Making: the caller prints the target's CRC-32 on standard output (on
  // standard error when the patch is "-"), so a patch that is that stream
  // is refused.
  bool crc_line = false;
  // Filled as the run goes, when not null.
  FileCallFacts* facts = nullptr;
  // Called instead of the message callback where the run's message is
  // "out of memory" alone: a caller that says it without asking for memory.
  // Null: the message callback says it. Called with the caller's `user`.
  void (*out_of_memory)(void* user) = nullptr;
};

// A run's failure as pt_file_result tells it: the first one noted stands.
struct FailureRecord {
  int status = PT_OK;
  pt_file_role file = PT_FILE_NONE;
  const char* name = nullptr;  // one of the run's names, by pointer
  int system_error = 0;

  // `code` about the operand `name`, which is the run's `role`, with the
  // system's error number; nothing when a failure is noted already.
  void Note(int code, const char* failed_name, pt_file_role role, DWORD error) {
    if (status != PT_OK) return;
    status = code;
    name = failed_name;
    file = role;
    system_error = static_cast<int>(error);
  }

  // Into *result at the run's end; a failure that no step named is an
  // operand refused. Returns the run's code.
  int Fill(pt_file_result* result) {
    if (status == PT_OK) Note(PT_E_UNSUITABLE, nullptr, PT_FILE_NONE, 0);
    result->file = file;
    result->name = name;
    result->system_error = system_error;
    return status;
  }
};

// The public calls' checks of what they are handed (`names_given`: every
// name that may not be null is there), and *result emptied: PT_OK, or the
// code to return.
int StartFileCall(bool names_given, const pt_file_options* options,
                  pt_file_result* result);

// The public hooks (include/patchtools.h; null: none) in a run's own form
// within *hooks: the interrupt notes into *notes and the facts into *facts,
// which must last as long as the run. PT_OK, or the code to return: a
// struct too short, or some of the notes without the others.
int TakeFileCallHooks(const pt_file_hooks* given, InterruptNotes* notes,
                      FileCallFacts* facts, FileCallHooks* hooks);

// What the run found, into the caller's pt_file_facts where it asked.
void GiveFileCallFacts(const FileCallFacts& facts, const pt_file_hooks* given);

// Held for a public file call's run in its thread: a second call from a
// callback of the first is refused, as it would act on files that the
// first one holds half done. Calls in other threads run freely, each with
// its own memory.
class FileCallLock {
 public:
  FileCallLock();
  ~FileCallLock();
  FileCallLock(const FileCallLock&) = delete;
  FileCallLock& operator=(const FileCallLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// pt_apply_file. `options` may be null; `result` may not (its struct_size
// set by the caller).
int ApplyFile(const char* base_name, const char* patch_name,
              const char* output_name, const pt_file_options* options,
              pt_file_result* result, const FileCallHooks& hooks);

// pt_make_file, as ApplyFile.
int MakeFile(const char* target_name, const char* base_name,
             const char* patch_name, const pt_file_options* options,
             pt_file_result* result, const FileCallHooks& hooks);

// A public call's run once its operands passed StartFileCall: the hooks
// taken in, a call from inside another's callback refused, `run(hooks)`
// (ApplyFile or MakeFile) with nothing let through to a C caller, and the
// facts given back.
template <typename Run>
int RunFileCall(const pt_file_hooks* given, Run run) {
  FileCallHooks hooks;
  InterruptNotes notes{};
  FileCallFacts facts;
  const int taken = TakeFileCallHooks(given, &notes, &facts, &hooks);
  if (taken != PT_OK) return taken;
  const FileCallLock lock;
  if (!lock.held()) return PT_E_STATE;
  int status = PT_E_MEMORY;
  try {
    status = run(hooks);
  } catch (...) {
    // What was opened is closed by now.
  }
  GiveFileCallFacts(facts, given);
  return status;
}

#endif  // FILECALLS_FILE_CALLS_H_
