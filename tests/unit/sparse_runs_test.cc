// Whole runs of both programs on sparse files, with the file system's hole
// reports and without them (the query replaced by one that fails, as on a
// file system that does not say): the same patch, the same result, the same
// result line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "files/file_holes.h"
#include "patchapply/apply_patch.h"
#include "patchmake/make_patch.h"
#include "tests/unit/temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

std::string Printed(std::FILE* f) {
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(f);
  return text;
}

class SparseRunsTest : public TempDir {
 protected:
  // A file of `length` bytes, a hole but for `writes`.
  std::string Sparse(
      const char* name, uint64_t length,
      std::initializer_list<std::pair<uint64_t, std::string>> writes) {
    const std::string path = Path(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    for (const auto& w : writes) {
      EXPECT_EQ(pwrite(fd, w.second.data(), w.second.size(),
                       static_cast<off_t>(w.first)),
                static_cast<ssize_t>(w.second.size()));
    }
    close(fd);
    return path;
  }

  // patchmake, then patchapply into OUTPUT and in place on a copy of the
  // base; what each printed and wrote.
  struct Runs {
    std::string patch, made, output, applied, in_place, checked;
    uint32_t crc = 0;
  };
  Runs RunBoth(const std::string& tag) {
    Runs runs;
    const std::string patch = Path(("p" + tag).c_str());
    MakeOptions make;
    make.no_hole_reports = no_hole_reports_;
    make.target_crc = &runs.crc;
    std::FILE* err = std::tmpfile();
    make.err = err;
    Console console("patchmake", err);
    EXPECT_EQ(MakePatch(&console, Path("target").c_str(), Path("base").c_str(),
                        patch.c_str(), make),
              0);
    runs.made = Printed(err);
    runs.patch = Content(patch);
    const std::string output = Path(("out" + tag).c_str());
    runs.applied = Apply(Path("base"), patch, output.c_str(), false);
    runs.output = Content(output);
    const std::string copy = MakeFile(("copy" + tag).c_str(), "");
    std::filesystem::copy_file(
        Path("base"), copy, std::filesystem::copy_options::overwrite_existing);
    runs.applied += Apply(copy, patch, nullptr, false);
    runs.in_place = Content(copy);
    runs.checked = Apply(Path("base"), patch, nullptr, true);
    return runs;
  }

  std::string Apply(const std::string& base, const std::string& patch,
                    const char* output, bool check_only) {
    ApplyOptions options;
    options.no_hole_reports = no_hole_reports_;
    options.quiet = true;
    options.check_only = check_only;
    options.out = std::tmpfile();
    std::FILE* const err = std::tmpfile();
    Console console("patchapply", err);
    EXPECT_EQ(
        ApplyPatch(&console, base.c_str(), patch.c_str(), output, options), 0);
    return Printed(options.out) + Printed(err);
  }

  // Whether both programs' runs go without the file system's hole reports.
  bool no_hole_reports_ = false;
};

TEST_F(SparseRunsTest, SameBytesWithAndWithoutHoleReports) {
  const std::string data(70000, 'd');
  const std::string zeros(8192, '\0');
  // Holes at the start, the middle and the end of the base; the target
  // changes data, writes into holes, across a hole's edge, has written zeros
  // where the base has a hole, and is longer.
  Sparse("base", 9 * kMiB, {{kMiB, data}, {3 * kMiB, data}, {5 * kMiB, zeros}});
  Sparse("target", 10 * kMiB + 5,
         {{kMiB, data},
          {kMiB + 10, "edit"},
          {2 * kMiB + 4095, "into a hole"},
          {3 * kMiB - 3, "across"},
          {3 * kMiB, data.substr(3)},
          {5 * kMiB, zeros},
          {7 * kMiB, zeros},
          {10 * kMiB, "tail!"}});
  const Runs reported = RunBoth("1");
  no_hole_reports_ = true;
  const Runs unreported = RunBoth("2");
  const std::string target = Content(Path("target"));
  EXPECT_EQ(reported.patch, unreported.patch);
  EXPECT_EQ(reported.crc, unreported.crc);
  EXPECT_EQ(reported.applied, unreported.applied);
  EXPECT_EQ(reported.checked, unreported.checked);
  EXPECT_TRUE(reported.output == target);
  EXPECT_TRUE(unreported.output == target);
  EXPECT_TRUE(reported.in_place == target);
  EXPECT_TRUE(unreported.in_place == target);
}

}  // namespace
