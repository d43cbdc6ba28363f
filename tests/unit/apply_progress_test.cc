// The progress lines of a whole patchapply run, with a clock that makes a
// line due at every check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/progress_line.h"
#include "files/patch_format.h"
#include "patchapply/apply_patch.h"
#include "tests/unit/independent_crc32.h"
#include "tests/unit/temp_dir.h"

namespace {

// Runs the patcher in place on a large base with a fake clock, then reads its captured output back
// to judge the percentages. Every call of the clock moves fake_now on by one ProgressInterval, so
// consecutive readings are a full interval apart and no real time has to pass. The records go into
// the patch and the expected target side by side, and the target also supplies the expected CRC.
uint32_t fake_now = 0;
uint32_t EveryCheckDue() { return fake_now += ProgressInterval; }

class ApplyProgressTest : public TempDir {
 protected:
  // The percentages of the progress lines that patchapply prints.
  std::vector<int> Percentages(const std::string& output) {
    std::vector<int> found;
    const std::string line = "\rPatching file... ";
    // Searching again from at + 1 finds the next line. std::stoi stops at the first character
    // after the digits, but throws if no number follows the prefix.
    for (size_t at = output.find(line); at != std::string::npos;
         at = output.find(line, at + 1)) {
      found.push_back(std::stoi(output.substr(at + line.size())));
    }
    return found;
  }
};

TEST_F(ApplyProgressTest, InPlaceWithExpectedCrcRisesOnce) {
  // Records spread over many of the base's 1 MiB chunks, so that each pass
  // prints many lines.
  const size_t length = 256 * BlockSize;
  std::string base(length, 'b');
  std::string target = base;
  std::string patch(8, '\0');
  StoreU64(length, reinterpret_cast<uint8_t*>(&patch[0]));
  for (size_t offset = 1000; offset + 4 < length; offset += BlockSize / 2) {
    std::string record(9, '\0');
    StoreU64(offset, reinterpret_cast<uint8_t*>(&record[0]));
    record[8] = 4;
    record += "TTTT";
    patch += record;
    target.replace(offset, 4, "TTTT");
  }
  const std::string base_path = MakeFile("base", base);
  const std::string patch_path = MakeFile("patch", patch);

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ApplyOptions options;
  options.progress_ticks = EveryCheckDue;
  options.out = out;
  options.has_expected_crc = true;
  options.expected_crc = IndependentCrc32(
      reinterpret_cast<const uint8_t*>(target.data()), target.size());
  Console console("patchapply");
  ASSERT_EQ(ApplyPatch(&console, base_path.c_str(), patch_path.c_str(), nullptr,
                       options),
            0);
  std::fflush(out);
  std::string printed(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  ASSERT_EQ(std::fread(&printed[0], 1, printed.size(), out), printed.size());
  std::fclose(out);
  EXPECT_EQ(Content(base_path), target);

  const std::vector<int> seen = Percentages(printed);
  ASSERT_GT(seen.size(), 20u) << printed;
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LE(seen[i - 1], seen[i]) << "progress line " << i << " goes back";
  }
  EXPECT_LE(seen.back(), 100);
  EXPECT_GE(seen.back(), 90);
}

}  // namespace
