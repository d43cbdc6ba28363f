/* Every PT_*_INIT of patchtools.h, compiled as C and as C++ with -Wall
 * -Wextra -Werror (tests/CMakeLists.txt): an initialiser that leaves out a
 * field of its struct fails -Wmissing-field-initializers. */
#include <patchtools.h>

/* A static one too: the initialisers are constant expressions. */
static const pt_file_options default_file_options = PT_FILE_OPTIONS_INIT;

int main(void) {
  pt_patch_info info = PT_PATCH_INFO_INIT;
  pt_target_ops ops = PT_TARGET_OPS_INIT;
  pt_apply_options apply = PT_APPLY_OPTIONS_INIT;
  pt_make_options make = PT_MAKE_OPTIONS_INIT;
  pt_file_options file = PT_FILE_OPTIONS_INIT;
  pt_file_result result = PT_FILE_RESULT_INIT;
  pt_file_facts facts = PT_FILE_FACTS_INIT;
  pt_file_hooks hooks = PT_FILE_HOOKS_INIT;
  pt_fault fault = PT_FAULT_INIT;
  return info.struct_size == sizeof info && ops.struct_size == sizeof ops &&
                 apply.struct_size == sizeof apply &&
                 make.struct_size == sizeof make &&
                 file.struct_size == sizeof file &&
                 result.struct_size == sizeof result &&
                 facts.struct_size == sizeof facts &&
                 hooks.struct_size == sizeof hooks &&
                 fault.struct_size == sizeof fault &&
                 default_file_options.struct_size == sizeof file
             ? 0
             : 1;
}
