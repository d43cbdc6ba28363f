// The whole of patchapply behind its operand check, callable in-process (the
// fuzz target runs it many times in one process).
#ifndef PATCHAPPLY_APPLY_PATCH_H_
#define PATCHAPPLY_APPLY_PATCH_H_

// Applies the patch to the base: in place when `output_name` is null,
// otherwise into a new file of that name. Prints the progress and result
// lines on stdout; returns the exit status, 0 or 1 after one line on stderr.
// Closes what it opens.
int ApplyPatch(const char* base_name, const char* patch_name,
               const char* output_name);

#endif  // PATCHAPPLY_APPLY_PATCH_H_
