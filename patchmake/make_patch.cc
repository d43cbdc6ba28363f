// What patchmake prints around the library's file call: the messages on
// stderr, after the progress line there (when asked for) is blanked.
#include "patchmake/make_patch.h"

#include <cstring>

#include "cli/interrupt.h"
#include "cli/json_object.h"
#include "cli/progress_line.h"
#include "cli/report.h"
#include "include/patchtools.h"

namespace {

// The file call's user: what its callbacks print with.
struct ProgressShown {
  Console* console;
  std::FILE* err;
  ProgressPacer pacer;
};

// The progress line is blanked before each message.
void ShowMessage(void* user, const char* text) {
  Console* const console = static_cast<ProgressShown*>(user)->console;
  console->line().Clear();
  console->Report(text);
}

void ShowOutOfMemory(void* user) {
  Console* const console = static_cast<ProgressShown*>(user)->console;
  console->line().Clear();
  console->ReportOutOfMemory();
}

void ShowProgress(void* user, unsigned percent) {
  ProgressShown* const shown = static_cast<ProgressShown*>(user);
  if (shown->pacer.LineDue()) {
    shown->console->line().Print(shown->err, "Making patch",
                                 static_cast<int>(percent));
  }
}

// --json: the run in one object (docs/programs.md, "--json").
int PrintRunJson(Console* console, const MakeOptions& options,
                 const char* target_name, const char* base_name,
                 const char* patch_name, int status,
                 const pt_file_result& result, const pt_file_facts& facts) {
  JsonObject json;
  json.Bool("ok", status == PT_OK);
  json.String("form", options.checked ? "checked" : "classic");
  json.String("target", target_name);
  json.String("base", base_name);
  json.String("patch", patch_name);
  if (status == PT_OK) {
    json.Number("target_length", facts.target_length);
    if ((result.facts & PT_FILE_RESULT_CRC) != 0) {
      json.Crc("target_crc32", result.crc);
    }
    if ((facts.known & PT_FILE_FACTS_BASE) != 0) {
      json.Number("base_length", facts.base_length);
    }
    if ((facts.known & PT_FILE_FACTS_BASE_CRC) != 0) {
      json.Crc("base_crc32", facts.base_crc);
    }
    json.Number("patch_length", facts.patch_length);
    json.Number("records", facts.records);
    json.Number("bytes_replaced", facts.bytes_replaced);
  } else {
    AddFileCallFailure(&json, status, result);
    json.String("message", console->LastReport());
  }
  return PrintJson(console, options.out, json) ? 0 : 1;
}

}  // namespace

int MakePatch(Console* console, const char* target_name, const char* base_name,
              const char* patch_name, const MakeOptions& options) {
  console->line().SetTerminal(options.show_progress ? STD_ERROR_HANDLE : 0);
  ProgressShown shown = {console, options.err, ProgressPacer()};
  shown.pacer.Start();
  pt_file_options file_options;
  std::memset(&file_options, 0, sizeof file_options);
  file_options.struct_size = sizeof file_options;
  file_options.flags =
      (options.checked ? PT_FILE_CHECKED : 0u) |
      (options.force ? PT_FILE_FORCE : 0u) |
      (options.target_crc == nullptr && !options.json ? PT_FILE_NO_CRC : 0u);
  file_options.user = &shown;
  file_options.message = ShowMessage;
  if (options.show_progress) file_options.progress = ShowProgress;
  pt_file_hooks hooks = PT_FILE_HOOKS_INIT;
  ProgramFileHooks(console->program(), &hooks);
  hooks.flags =
      (options.target_crc != nullptr || options.json ? PT_FILE_HOOK_CRC_LINE
                                                     : 0u) |
      (options.no_hole_reports ? PT_FILE_HOOK_NO_HOLE_REPORTS : 0u);
  hooks.out_of_memory = ShowOutOfMemory;
  pt_file_facts facts = PT_FILE_FACTS_INIT;
  if (options.json) hooks.facts = &facts;
  pt_file_result result = PT_FILE_RESULT_INIT;
  const int status = pt_make_file_hooked(target_name, base_name, patch_name,
                                         &file_options, &hooks, &result);
  console->line().Clear();
  if (options.json) {
    const int printed = PrintRunJson(console, options, target_name, base_name,
                                     patch_name, status, result, facts);
    if (status != PT_OK) return 1;
    if (options.target_crc != nullptr) *options.target_crc = result.crc;
    return printed;
  }
  if (status != PT_OK) return 1;
  if (options.target_crc != nullptr) *options.target_crc = result.crc;
  return 0;
}
