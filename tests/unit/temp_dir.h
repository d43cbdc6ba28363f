// A folder of its own for each test on real files, removed afterwards.
#ifndef TESTS_UNIT_TEMP_DIR_H_
#define TESTS_UNIT_TEMP_DIR_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "files/file_access.h"

// Gives derived tests file helpers that share dir_: SetUp must fill it before Path, and so
// MakeFile, can build names, and TearDown deletes the whole tree under it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X characters in place; the result is then
    // copied to dir_.
    char pattern[] = "/tmp/platform_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string MakeFile(const char* name, const std::string& content) {
    const std::string path = Path(name);
    // An existing file of that name is emptied first, so the new content replaces the old.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The {} is the end-of-stream iterator; a file that fails to open yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static uint64_t LengthOf(HANDLE handle) {
    uint64_t length = 0;
    EXPECT_TRUE(QueryFileLength(handle, &length));
    return length;
  }
  std::string dir_;
};

#endif  // TESTS_UNIT_TEMP_DIR_H_
