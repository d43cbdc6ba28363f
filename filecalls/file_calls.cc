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
