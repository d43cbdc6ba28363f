// What the file calls share. Apart from them: a program that makes
// patches does not carry the applier's static buffers, nor one that
// applies them the maker's.
#include "filecalls/file_calls.h"

#include <atomic>

namespace {

std::atomic<bool> file_call_running{false};

}  // namespace

FileCallLock::FileCallLock() : held_(!file_call_running.exchange(true)) {}

FileCallLock::~FileCallLock() {
  if (held_) file_call_running.store(false);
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
