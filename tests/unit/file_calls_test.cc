// pt_apply_file and pt_make_file through the public header alone: sound
// runs, and the failures that name a file, with nothing printed on standard
// output or error (both captured at the descriptor).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/patchtools.h"
#include "tests/unit/independent_crc32.h"
#include "tests/unit/temp_dir.h"

namespace {

uint32_t CrcOf(const std::string& bytes) {
  return IndependentCrc32(reinterpret_cast<const uint8_t*>(bytes.data()),
                          bytes.size());
}

int Append(void* user, const void* bytes, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), n);
  return 0;
}

// A patch from `base` to `target` by the library's maker, checked or not.
std::string MakePatch(const std::string& base, const std::string& target,
                      bool checked) {
  std::vector<uint8_t> memory(pt_maker_size());
  pt_make_options options = {};
  options.struct_size = sizeof options;
  options.flags = checked ? PT_MAKE_CHECKED : 0u;
  options.target_length = target.size();
  options.base_length = base.size();
  options.base_crc = CrcOf(base);
  options.target_crc = CrcOf(target);
  std::string patch;
  pt_maker* maker = nullptr;
  EXPECT_EQ(pt_maker_init(memory.data(), memory.size(), &options, Append,
                          &patch, &maker),
            PT_OK);
  const size_t base_n =
      base.size() < target.size() ? base.size() : target.size();
  EXPECT_EQ(
      pt_make_feed(maker, target.data(), target.size(), base.data(), base_n),
      PT_OK);
  EXPECT_EQ(pt_make_finish(maker, nullptr), PT_OK);
  return patch;
}

void Collect(void* user, const char* text) {
  static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// Standard output and error go to a file while it lives.
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    for (int fd : {1, 2}) {
      saved_[fd - 1] = dup(fd);
      dup2(fileno(file_), fd);
    }
  }
  ~CapturedOutput() { std::fclose(file_); }
  // Puts the descriptors back; what was written to them.
  std::string Release() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      dup2(saved_[fd - 1], fd);
      close(saved_[fd - 1]);
    }
    std::rewind(file_);
    std::string text;
    for (int c; (c = std::fgetc(file_)) != EOF;) {
      text.push_back(static_cast<char>(c));
    }
    return text;
  }

 private:
  std::FILE* file_;
  int saved_[2];
};

// A failure's report: its file, by role and by name, the system's error,
// and one message.
void ExpectFailure(const pt_file_result& result, pt_file_role file,
                   const char* name, int system_error,
                   const std::vector<std::string>& messages) {
  EXPECT_EQ(result.file, file);
  EXPECT_STREQ(result.name, name);
  EXPECT_EQ(result.system_error, system_error);
  EXPECT_EQ(messages.size(), 1u);
}

struct Case {
  const char* what;
  bool checked;
  bool in_place;
  bool other_base;     // a base that is neither the patch's base nor target
  bool missing_patch;  // no file of the patch's name
  bool damaged;        // the patch's last byte cut off
  int status;
  pt_file_role file;
  int system_error;
};

const Case kCases[] = {
    {"into OUTPUT", false, false, false, false, false, PT_OK, PT_FILE_NONE, 0},
    {"in place", true, true, false, false, false, PT_OK, PT_FILE_NONE, 0},
    {"wrong base of a checked patch", true, false, true, false, false,
     PT_E_NOT_BASE, PT_FILE_BASE, 0},
    {"missing patch", false, false, false, true, false, PT_E_SYSTEM,
     PT_FILE_PATCH, ENOENT},
    {"damaged classic patch", false, false, false, false, true, PT_E_DAMAGED,
     PT_FILE_PATCH, 0},
    {"damaged checked patch", true, true, false, false, true, PT_E_DAMAGED,
     PT_FILE_PATCH, 0},
};

class FileCallsTest : public TempDir {};

TEST_F(FileCallsTest, ApplyFile) {
  const std::string base(100000, 'b');
  std::string target = base;
  target.replace(10, 5, "TTTTT");
  target.replace(70000, 3, "UUU");
  target += "tail";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string patch = MakePatch(base, target, c.checked);
    if (c.damaged) patch.pop_back();
    std::string other = base;
    other[500] = 'x';
    const std::string base_path = MakeFile("base", c.other_base ? other : base);
    const std::string patch_path = Path("patch");
    unlink(patch_path.c_str());
    if (!c.missing_patch) MakeFile("patch", patch);
    const std::string output_path = Path("output");
    unlink(output_path.c_str());

    std::vector<std::string> messages;
    pt_file_options options = {};
    options.struct_size = sizeof options;
    options.user = &messages;
    options.message = Collect;
    pt_file_result result = {};
    result.struct_size = sizeof result;
    CapturedOutput captured;
    const int status = pt_apply_file(base_path.c_str(), patch_path.c_str(),
                                     c.in_place ? nullptr : output_path.c_str(),
                                     &options, &result);
    EXPECT_EQ(captured.Release(), "");

    EXPECT_EQ(status, c.status) << pt_strerror(status);
    const std::string written = Content(c.in_place ? base_path : output_path);
    struct stat info;
    if (status == PT_OK) {
      EXPECT_EQ(written, target);
      EXPECT_EQ(result.facts, PT_FILE_RESULT_CRC);
      EXPECT_EQ(result.crc, CrcOf(target));
      EXPECT_TRUE(messages.empty());
      if (!c.in_place) {
        EXPECT_EQ(Content(base_path), base);
      }
      continue;
    }
    ExpectFailure(
        result, c.file,
        c.file == PT_FILE_BASE ? base_path.c_str() : patch_path.c_str(),
        c.system_error, messages);
    // Nothing written: no OUTPUT, and a base as it was.
    EXPECT_NE(stat(output_path.c_str(), &info), 0);
    EXPECT_EQ(Content(base_path), c.other_base ? other : base);
  }
}

struct MakeCase {
  const char* what;
  unsigned flags;
  bool missing_base;
  bool not_a_patch;  // PATCH names a file that holds something else
  int status;
  pt_file_role file;
  int system_error;
};

const MakeCase kMakeCases[] = {
    {"classic", 0, false, false, PT_OK, PT_FILE_NONE, 0},
    {"classic without the CRC", PT_FILE_NO_CRC, false, false, PT_OK,
     PT_FILE_NONE, 0},
    {"checked", PT_FILE_CHECKED | PT_FILE_NO_CRC, false, false, PT_OK,
     PT_FILE_NONE, 0},
    {"missing base", 0, true, false, PT_E_SYSTEM, PT_FILE_BASE, ENOENT},
    {"a file that is not a patch in PATCH's place", 0, false, true,
     PT_E_UNSUITABLE, PT_FILE_PATCH, 0},
    {"the same, forced", PT_FILE_FORCE, false, true, PT_OK, PT_FILE_NONE, 0},
};

void KeepPercent(void* user, unsigned percent) {
  static_cast<std::vector<unsigned>*>(user)->push_back(percent);
}

TEST_F(FileCallsTest, MakeFile) {
  const std::string base(300000, 'b');
  std::string target = base;
  target.replace(10, 5, "TTTTT");
  target.replace(200000, 3, "UUU");
  target += "tail";
  const std::string not_a_patch = "\x89PNG not a patch at all";
  for (const MakeCase& c : kMakeCases) {
    SCOPED_TRACE(c.what);
    const std::string target_path = MakeFile("target", target);
    const std::string base_path = Path("base");
    unlink(base_path.c_str());
    if (!c.missing_base) MakeFile("base", base);
    const std::string patch_path = Path("patch");
    unlink(patch_path.c_str());
    if (c.not_a_patch) MakeFile("patch", not_a_patch);

    std::vector<std::string> messages;
    std::vector<unsigned> percents;
    struct Both {
      std::vector<std::string>* messages;
      std::vector<unsigned>* percents;
    } both = {&messages, &percents};
    pt_file_options options = {};
    options.struct_size = sizeof options;
    options.flags = c.flags;
    options.user = &both;
    options.message = [](void* user, const char* text) {
      static_cast<Both*>(user)->messages->push_back(text);
    };
    options.progress = [](void* user, unsigned percent) {
      KeepPercent(static_cast<Both*>(user)->percents, percent);
    };
    pt_file_result result = {};
    result.struct_size = sizeof result;
    CapturedOutput captured;
    const int status = pt_make_file(target_path.c_str(), base_path.c_str(),
                                    patch_path.c_str(), &options, &result);
    EXPECT_EQ(captured.Release(), "");

    EXPECT_EQ(status, c.status) << pt_strerror(status);
    if (status == PT_OK) {
      EXPECT_EQ(Content(patch_path),
                MakePatch(base, target, (c.flags & PT_FILE_CHECKED) != 0));
      const bool crc =
          (c.flags & (PT_FILE_NO_CRC | PT_FILE_CHECKED)) != PT_FILE_NO_CRC;
      EXPECT_EQ(result.facts, crc ? PT_FILE_RESULT_CRC : 0u);
      if (crc) {
        EXPECT_EQ(result.crc, CrcOf(target));
      }
      EXPECT_TRUE(messages.empty());
      // Before each block: from 0, rising, never past 100.
      ASSERT_FALSE(percents.empty());
      EXPECT_EQ(percents.front(), 0u);
      EXPECT_LE(percents.back(), 100u);
      for (size_t i = 1; i < percents.size(); ++i) {
        EXPECT_LE(percents[i - 1], percents[i]);
      }
      continue;
    }
    ExpectFailure(
        result, c.file,
        c.file == PT_FILE_BASE ? base_path.c_str() : patch_path.c_str(),
        c.system_error, messages);
    // No patch left, and what stood under its name untouched.
    if (c.not_a_patch) {
      EXPECT_EQ(Content(patch_path), not_a_patch);
    } else {
      struct stat info;
      EXPECT_NE(stat(patch_path.c_str(), &info), 0);
    }
  }
}

// A file call made from inside another's
// callback is refused with PT_E_STATE and touches nothing, the outer run
// ends as it would have, and the next call runs.
TEST_F(FileCallsTest, ACallInsideAnotherIsRefused) {
  const std::string base(300000, 'b');
  std::string target = base;
  target.replace(10, 5, "TTTTT");
  target.replace(200000, 3, "UUU");
  const std::string base_path = MakeFile("base", base);
  const std::string target_path = MakeFile("target", target);
  const std::string patch_path = MakeFile("patch", MakePatch(base, target, 0));

  struct Inner {
    std::string base, target, patch, output, inner_patch;
    std::vector<int> statuses;
    std::vector<std::string> messages;
  } inner = {base_path,           target_path, patch_path, Path("inner-output"),
             Path("inner-patch"), {},          {}};
  pt_file_options options = {};
  options.struct_size = sizeof options;
  options.user = &inner;
  options.message = [](void* user, const char* text) {
    static_cast<Inner*>(user)->messages.push_back(text);
  };
  options.progress = [](void* user, unsigned) {
    Inner* const in = static_cast<Inner*>(user);
    pt_file_result result = {};
    result.struct_size = sizeof result;
    in->statuses.push_back(pt_apply_file(in->base.c_str(), in->patch.c_str(),
                                         in->output.c_str(), nullptr, &result));
    in->statuses.push_back(pt_make_file(in->target.c_str(), in->base.c_str(),
                                        in->inner_patch.c_str(), nullptr,
                                        &result));
  };

  const struct {
    const char* what;
    bool make;
  } outer_calls[] = {{"inside pt_apply_file", false},
                     {"inside pt_make_file", true}};
  for (const auto& outer : outer_calls) {
    SCOPED_TRACE(outer.what);
    inner.statuses.clear();
    inner.messages.clear();
    const std::string output_path = Path("output");
    unlink(output_path.c_str());
    pt_file_result result = {};
    result.struct_size = sizeof result;
    const int status =
        outer.make ? pt_make_file(target_path.c_str(), base_path.c_str(),
                                  output_path.c_str(), &options, &result)
                   : pt_apply_file(base_path.c_str(), patch_path.c_str(),
                                   output_path.c_str(), &options, &result);
    EXPECT_EQ(status, PT_OK) << pt_strerror(status);
    EXPECT_EQ(Content(output_path), outer.make ? Content(patch_path) : target);
    EXPECT_TRUE(inner.messages.empty());
    ASSERT_FALSE(inner.statuses.empty());
    for (int s : inner.statuses) EXPECT_EQ(s, PT_E_STATE);
    struct stat info;
    EXPECT_NE(stat(inner.output.c_str(), &info), 0);
    EXPECT_NE(stat(inner.inner_patch.c_str(), &info), 0);
  }

  // Released at the end of the outer call.
  pt_file_result result = {};
  result.struct_size = sizeof result;
  EXPECT_EQ(pt_apply_file(base_path.c_str(), patch_path.c_str(),
                          inner.output.c_str(), nullptr, &result),
            PT_OK);
  EXPECT_EQ(Content(inner.output), target);
}

// The hooks of the programs through the public header: the facts of a run,
// the interrupt notes told and cleared again, a program's name in the
// temporary file's, and hooks that cannot be taken refused before any file
// is touched.
TEST_F(FileCallsTest, HookedCallsTellWhatTheProgramsNeed) {
  const std::string base(200000, 'b');
  std::string target = base;
  target.replace(70000, 4, "TTTT");
  target += "tail";
  const std::string base_path = MakeFile("base", base);
  const std::string target_path = MakeFile("target", target);
  const std::string patch_path = Path("patch");
  const std::string output_path = Path("output");

  // What the notes last said, and every temporary name noted.
  static std::vector<std::string> removals;
  static const char* message_line = nullptr;
  static int stream_ends = 0;
  removals.clear();
  pt_file_hooks hooks = PT_FILE_HOOKS_INIT;
  hooks.program = "hooktest";
  hooks.note_removal = [](void*, const char* name, void*) {
    removals.push_back(name != nullptr ? name : "(none)");
  };
  hooks.note_message = [](const char* line) { message_line = line; };
  hooks.note_stream_end = [](void*, const void*, uint32_t) { ++stream_ends; };
  hooks.flags = PT_FILE_HOOK_CRC_LINE;
  pt_file_facts facts = PT_FILE_FACTS_INIT;
  hooks.facts = &facts;

  pt_file_options options = PT_FILE_OPTIONS_INIT;
  options.flags = PT_FILE_CHECKED;
  pt_file_result result = PT_FILE_RESULT_INIT;
  ASSERT_EQ(pt_make_file_hooked(target_path.c_str(), base_path.c_str(),
                                patch_path.c_str(), &options, &hooks, &result),
            PT_OK);
  EXPECT_EQ(facts.known, PT_FILE_FACTS_CHECKED | PT_FILE_FACTS_PATCH |
                             PT_FILE_FACTS_BASE | PT_FILE_FACTS_BASE_CRC);
  EXPECT_EQ(facts.patch_length, Content(patch_path).size());
  EXPECT_EQ(facts.target_length, target.size());
  EXPECT_EQ(facts.base_length, base.size());
  EXPECT_EQ(facts.base_crc, CrcOf(base));
  EXPECT_EQ(facts.records, 2u);  // the change and the tail
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].rfind(".hooktest-", 0), 0u) << removals[0];
  EXPECT_EQ(removals[1], "(none)");
  EXPECT_EQ(stream_ends, 0);

  removals.clear();
  facts = PT_FILE_FACTS_INIT;
  hooks.flags = PT_FILE_HOOK_KEPT_LIMIT | PT_FILE_HOOK_NO_HOLE_REPORTS;
  hooks.kept_patch_limit = 0;  // read from the file twice
  result = PT_FILE_RESULT_INIT;
  ASSERT_EQ(pt_apply_file_hooked(base_path.c_str(), patch_path.c_str(),
                                 output_path.c_str(), nullptr, &hooks, &result),
            PT_OK);
  EXPECT_EQ(Content(output_path), target);
  EXPECT_EQ(result.crc, CrcOf(target));
  EXPECT_EQ(facts.known,
            PT_FILE_FACTS_CHECKED | PT_FILE_FACTS_PATCH | PT_FILE_FACTS_BASE);
  EXPECT_EQ(facts.patch_length, Content(patch_path).size());
  EXPECT_EQ(facts.bytes_replaced, 8u);
  ASSERT_FALSE(removals.empty());
  EXPECT_EQ(removals.back(), "(none)");
  EXPECT_EQ(message_line, nullptr);

  // Refused at once: nothing is written.
  unlink(output_path.c_str());
  pt_file_hooks short_hooks = hooks;
  short_hooks.struct_size = sizeof short_hooks - 1;
  pt_file_hooks one_note = PT_FILE_HOOKS_INIT;
  one_note.note_message = hooks.note_message;
  pt_file_facts short_facts = PT_FILE_FACTS_INIT;
  short_facts.struct_size = sizeof short_facts - 1;
  pt_file_hooks with_short_facts = PT_FILE_HOOKS_INIT;
  with_short_facts.facts = &short_facts;
  const struct {
    const char* what;
    const pt_file_hooks* hooks;
    int status;
  } refused[] = {{"a short struct", &short_hooks, PT_E_STRUCT},
                 {"short facts", &with_short_facts, PT_E_STRUCT},
                 {"one note of three", &one_note, PT_E_ARGUMENT}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    result = PT_FILE_RESULT_INIT;
    EXPECT_EQ(
        pt_apply_file_hooked(base_path.c_str(), patch_path.c_str(),
                             output_path.c_str(), nullptr, r.hooks, &result),
        r.status);
    EXPECT_EQ(
        pt_make_file_hooked(target_path.c_str(), base_path.c_str(),
                            output_path.c_str(), nullptr, r.hooks, &result),
        r.status);
    struct stat info;
    EXPECT_NE(stat(output_path.c_str(), &info), 0);
  }
}

// Several runs of both calls at once, each thread on files of its own: a
// patch made while others run is the one made alone, and every result is
// its target, byte for byte (under ThreadSanitizer in the tsan build).
class Threads : public TempDir {};

TEST_F(Threads, FileCallsAtOnceGiveTheirOwnResults) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  struct Run {
    std::string base, target, base_path, target_path, alone, patch, output,
        in_place;
    bool checked;
    std::vector<int> statuses;
    std::vector<uint32_t> crcs;
    std::vector<std::string> messages;
    std::vector<std::string> patches, outputs, in_place_results;
  };
  std::vector<Run> runs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    Run& run = runs[t];
    // More than one window and one read chunk of each file, and bytes that
    // differ between the threads.
    run.base.resize(1500000 + 4099 * t);
    uint32_t x = 0x9E3779B9u * (t + 1);
    for (char& c : run.base) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    run.target = run.base;
    for (size_t at = 1000 + 77 * t; at + 40 < run.target.size(); at += 90001) {
      run.target.replace(at, 40, std::string(40, static_cast<char>('A' + t)));
    }
    run.target += std::string(3000 * t, 'z');
    run.checked = t % 2 == 1;
    const std::string name = "t" + std::to_string(t);
    run.base_path = MakeFile((name + "-base").c_str(), run.base);
    run.target_path = MakeFile((name + "-target").c_str(), run.target);
    run.alone = Path((name + "-alone").c_str());
    run.patch = Path((name + "-patch").c_str());
    run.output = Path((name + "-output").c_str());
    run.in_place = Path((name + "-in-place").c_str());
  }
  std::vector<std::string> messages;
  pt_file_options options = {};
  options.struct_size = sizeof options;
  options.user = &messages;
  options.message = Collect;
  // The patches made one at a time, to hold the others against.
  for (Run& run : runs) {
    options.flags = run.checked ? PT_FILE_CHECKED : 0u;
    pt_file_result result = {};
    result.struct_size = sizeof result;
    ASSERT_EQ(pt_make_file(run.target_path.c_str(), run.base_path.c_str(),
                           run.alone.c_str(), &options, &result),
              PT_OK);
  }
  EXPECT_EQ(messages, std::vector<std::string>());

  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&run] {
      pt_file_options own = {};
      own.struct_size = sizeof own;
      own.user = &run.messages;
      own.message = Collect;
      for (int round = 0; round < kRounds; ++round) {
        pt_file_result result = {};
        result.struct_size = sizeof result;
        own.flags = run.checked ? PT_FILE_CHECKED : 0u;
        run.statuses.push_back(pt_make_file(run.target_path.c_str(),
                                            run.base_path.c_str(),
                                            run.patch.c_str(), &own, &result));
        run.patches.push_back(Content(run.patch));
        own.flags = 0;
        run.statuses.push_back(
            pt_apply_file(run.base_path.c_str(), run.patch.c_str(),
                          run.output.c_str(), &own, &result));
        run.crcs.push_back(result.crc);
        run.outputs.push_back(Content(run.output));
        // In place, on a copy of the base.
        {
          std::ofstream copy(run.in_place, std::ios::binary | std::ios::trunc);
          copy << run.base;
        }
        run.statuses.push_back(pt_apply_file(
            run.in_place.c_str(), run.patch.c_str(), nullptr, &own, &result));
        run.crcs.push_back(result.crc);
        run.in_place_results.push_back(Content(run.in_place));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const Run& run = runs[t];
    const std::string alone = Content(run.alone);
    EXPECT_EQ(run.messages, std::vector<std::string>());
    ASSERT_EQ(run.statuses.size(), 3u * kRounds);
    for (const int status : run.statuses) {
      EXPECT_EQ(status, PT_OK) << pt_strerror(status);
    }
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(run.patches[round] == alone) << "round " << round;
      EXPECT_TRUE(run.outputs[round] == run.target) << "round " << round;
      EXPECT_TRUE(run.in_place_results[round] == run.target)
          << "round " << round;
    }
    for (const uint32_t crc : run.crcs) EXPECT_EQ(crc, CrcOf(run.target));
  }
}

}  // namespace
