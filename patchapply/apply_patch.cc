// What patchapply prints around the library's file call: the messages on
// stderr, the paced progress lines and the result line on stdout.
#include "patchapply/apply_patch.h"

#include <cstring>

#include "cli/interrupt.h"
#include "cli/json_object.h"
#include "cli/progress_line.h"
#include "cli/report.h"
#include "include/patchtools.h"

namespace {

// The label of a real run's progress lines, and of a dry run's.
constexpr const char* kPatchingLabel = "Patching file";
constexpr const char* kCheckingLabel = "Checking patch";

// The file call's user: what its callbacks print with.
struct ProgressShown {
  Console* console;
  std::FILE* out;
  const char* label;
  ProgressPacer pacer;
  bool started = false;
};

// Paced from the first report on: a second pass goes on from the first
// one's line.
void ShowProgress(void* user, unsigned percent) {
  ProgressShown* const shown = static_cast<ProgressShown*>(user);
  if (!shown->started) {
    shown->pacer.Start();
    shown->started = true;
  }
  if (shown->pacer.LineDue()) {
    shown->console->line().Print(shown->out, shown->label,
                                 static_cast<int>(percent));
  }
}

void ShowMessage(void* user, const char* text) {
  static_cast<ProgressShown*>(user)->console->Report(text);
}

void ShowOutOfMemory(void* user) {
  static_cast<ProgressShown*>(user)->console->ReportOutOfMemory();
}

// The last line: the result's CRC-32, once the result is complete.
int PrintLastLine(Console* console, const ApplyOptions& options,
                  const char* output_name, uint32_t crc) {
  ProgressLine& line = console->line();
  if (options.check_only) {
    if (!line.PrintChecked(options.out, crc, options.plain_last_line)) {
      return console->Report("cannot write the result line to standard output");
    }
  } else if (!line.PrintResult(options.out, crc, options.plain_last_line)) {
    return console->ReportF(
        "cannot write the result line to standard output; '%s' "
        "is complete",
        output_name);
  }
  return 0;
}

// --json: the run in one object (docs/programs.md, "--json").
int PrintRunJson(Console* console, const ApplyOptions& options,
                 const char* base_name, const char* patch_name,
                 const char* output_name, int status,
                 const pt_file_result& result, const pt_file_facts& facts) {
  JsonObject json;
  json.Bool("ok", status == PT_OK);
  json.String("mode", options.check_only       ? "check"
                      : output_name != nullptr ? "output"
                                               : "in-place");
  json.String("base", base_name);
  json.String("patch", patch_name);
  if (output_name != nullptr) json.String("output", output_name);
  if ((facts.known & PT_FILE_FACTS_PATCH) != 0) {
    json.String("form", (facts.known & PT_FILE_FACTS_CHECKED) != 0 ? "checked"
                                                                   : "classic");
    json.Number("patch_length", facts.patch_length);
    json.Number("target_length", facts.target_length);
    json.Number("records", facts.records);
    json.Number("bytes_replaced", facts.bytes_replaced);
  }
  if ((facts.known & PT_FILE_FACTS_BASE) != 0) {
    json.Number("base_length", facts.base_length);
  }
  json.Bool("already_target", (result.facts & PT_FILE_ALREADY_TARGET) != 0);
  if ((result.facts & PT_FILE_RESULT_CRC) != 0) json.Crc("crc32", result.crc);
  if (status != PT_OK) {
    json.Bool("partly_patched", (result.facts & PT_FILE_PARTLY_PATCHED) != 0);
    AddFileCallFailure(&json, status, result);
    json.String("message", console->LastReport());
  }
  return PrintJson(console, options.out, json) ? 0 : 1;
}

}  // namespace

int ApplyPatch(Console* console, const char* base_name, const char* patch_name,
               const char* output_name, const ApplyOptions& options) {
  console->line().SetTerminal(options.progress_on_terminal ? STD_OUTPUT_HANDLE
                                                           : 0);
  console->SetEndLineFirst(true);
  ProgressShown shown = {console, options.out,
                         options.check_only ? kCheckingLabel : kPatchingLabel,
                         ProgressPacer(options.progress_ticks)};
  pt_file_options file_options;
  std::memset(&file_options, 0, sizeof file_options);
  file_options.struct_size = sizeof file_options;
  file_options.flags = (options.check_only ? PT_FILE_CHECK_ONLY : 0u) |
                       (options.has_expected_crc ? PT_FILE_EXPECT_CRC : 0u) |
                       (options.resume ? PT_FILE_RESUME : 0u) |
                       (options.force ? PT_FILE_FORCE : 0u);
  file_options.expected_crc = options.expected_crc;
  file_options.journal = options.journal;
  file_options.user = &shown;
  file_options.message = ShowMessage;
  if (!options.quiet && !options.json) file_options.progress = ShowProgress;
  pt_file_hooks hooks = PT_FILE_HOOKS_INIT;
  ProgramFileHooks(console->program(), &hooks);
  hooks.flags = PT_FILE_HOOK_KEPT_LIMIT |
                (options.no_hole_reports ? PT_FILE_HOOK_NO_HOLE_REPORTS : 0u);
  hooks.kept_patch_limit = options.kept_patch_limit;
  hooks.out_of_memory = ShowOutOfMemory;
  pt_file_facts facts = PT_FILE_FACTS_INIT;
  if (options.json) hooks.facts = &facts;
  pt_file_result result = PT_FILE_RESULT_INIT;
  const int status = pt_apply_file_hooked(base_name, patch_name, output_name,
                                          &file_options, &hooks, &result);
  int exit_status = status == PT_OK ? 0 : 1;
  if (options.json) {
    const int printed = PrintRunJson(console, options, base_name, patch_name,
                                     output_name, status, result, facts);
    if (exit_status == 0) exit_status = printed;
  } else if ((result.facts & PT_FILE_RESULT_CRC) != 0) {
    const int printed = PrintLastLine(
        console, options, output_name != nullptr ? output_name : base_name,
        result.crc);
    if (exit_status == 0) exit_status = printed;
  }
  console->SetEndLineFirst(false);
  SetInterruptLineEnd(0);
  SetInterruptMessage(nullptr);
  return exit_status;
}
