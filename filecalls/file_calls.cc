// What the file calls share.
#include "filecalls/file_calls.h"

namespace {

// Whether this thread is inside a file call: another thread's call has its
// own memory and files, but one made from a callback would run inside a
// run that is half done.
thread_local bool file_call_running = false;

}  // namespace

FileCallLock::FileCallLock() : held_(!file_call_running) {
  file_call_running = true;
}

FileCallLock::~FileCallLock() {
  if (held_) file_call_running = false;
}

int StartFileCall(bool names_given, const pt_file_options* options,
                  pt_file_result* result) {
  if (!names_given || result == nullptr) return PT_E_ARGUMENT;
  if (result->struct_size < sizeof(pt_file_result)) return PT_E_STRUCT;
  if (options != nullptr && options->struct_size < sizeof(pt_file_options)) {
    return PT_E_STRUCT;
  }
  const size_t result_size = result->struct_size;
  *result = pt_file_result();
  result->struct_size = result_size;
  return PT_OK;
}

int TakeFileCallHooks(const pt_file_hooks* given, InterruptNotes* notes,
                      FileCallFacts* facts, FileCallHooks* hooks) {
  if (given == nullptr) return PT_OK;
  if (given->struct_size < sizeof(pt_file_hooks) ||
      (given->facts != nullptr &&
       given->facts->struct_size < sizeof(pt_file_facts))) {
    return PT_E_STRUCT;
  }
  const int noted = (given->note_removal != nullptr) +
                    (given->note_message != nullptr) +
                    (given->note_stream_end != nullptr);
  if (noted != 0 && noted != 3) return PT_E_ARGUMENT;
  if (given->program != nullptr) hooks->owner.program = given->program;
  if (noted == 3) {
    notes->removal = given->note_removal;
    notes->message = given->note_message;
    notes->stream_end = given->note_stream_end;
    hooks->owner.interrupt = notes;
  }
  hooks->out_of_memory = given->out_of_memory;
  hooks->crc_line = (given->flags & PT_FILE_HOOK_CRC_LINE) != 0;
  if ((given->flags & PT_FILE_HOOK_KEPT_LIMIT) != 0) {
    hooks->kept_patch_limit = given->kept_patch_limit;
  }
  if ((given->flags & PT_FILE_HOOK_NO_HOLE_REPORTS) != 0) {
    hooks->query_allocated_ranges = NoAllocatedRangeReports;
  }
  if (given->facts != nullptr) hooks->facts = facts;
  return PT_OK;
}

void GiveFileCallFacts(const FileCallFacts& facts, const pt_file_hooks* given) {
  if (given == nullptr || given->facts == nullptr) return;
  pt_file_facts* const out = given->facts;
  const size_t size = out->struct_size;
  *out = pt_file_facts();
  out->struct_size = size;
  out->known = (facts.checked_form ? PT_FILE_FACTS_CHECKED : 0u) |
               (facts.patch_known ? PT_FILE_FACTS_PATCH : 0u) |
               (facts.base_known ? PT_FILE_FACTS_BASE : 0u) |
               (facts.base_crc_known ? PT_FILE_FACTS_BASE_CRC : 0u);
  out->base_crc = facts.base_crc;
  out->patch_length = facts.patch_length;
  out->target_length = facts.target_length;
  out->records = facts.records;
  out->bytes_replaced = facts.bytes_replaced;
  out->base_length = facts.base_length;
}
