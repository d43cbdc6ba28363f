// The shared command-line reader: where options may stand, how long options
// may be shortened, and what ends the options.
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli/report.h"

namespace {

enum { kCheck, kChecksum, kDryRun, kValue };

// Two long options that share a prefix, and two names for one option.
const OptionDefinition kOptions[] = {
    {kCheck, 'n', "check", false},     {kChecksum, 's', "checksum", false},
    {kDryRun, '\0', "dry-run", false}, {kCheck, '\0', "dry-check", false},
    {kValue, 'e', "expect", true},
};
const char* const kOperandNames[] = {"A", "B"};
const ProgramDescription kProgram = {
    "tool", "usage: tool A B", "", "", "", kOptions, 5, kOperandNames, 1, 2};

struct Parsed {
  bool ok;
  int status;
  std::string options;  // "id" or "id=value", space-separated
  std::string operands;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tool");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  CommandLine line;
  Parsed parsed{};
  Console console(kProgram.name);
  parsed.ok = ParseCommandLine(&console, static_cast<int>(argv.size()),
                               argv.data(), kProgram, &line, &parsed.status);
  for (const GivenOption& option : line.options) {
    if (!parsed.options.empty()) parsed.options += ' ';
    parsed.options += std::to_string(option.id);
    if (option.value != nullptr)
      parsed.options += std::string("=") + option.value;
  }
  for (const char* operand : line.operands) {
    if (!parsed.operands.empty()) parsed.operands += ' ';
    parsed.operands += operand;
  }
  return parsed;
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("POSIXLY_CORRECT"); }
  void TearDown() override { unsetenv("POSIXLY_CORRECT"); }
};

TEST_F(CommandLineTest, OptionsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    const char* options;
    const char* operands;
  } const cases[] = {
      {{"-n", "a", "b"}, "0", "a b"},
      {{"a", "-n", "b"}, "0", "a b"},
      {{"a", "b", "-n"}, "0", "a b"},
      {{"a", "--", "-n", "b"}, "", "a -n b"},   // "--" ends the options
      {{"-", "a", "-n"}, "0", "- a"},           // "-" is an operand
      {{"a", "-e", "-n", "b"}, "3=-n", "a b"},  // a value may begin with '-'
      {{"a", "-ne5"}, "0 3=5", "a"},
      {{"a", "--expect", "--", "b"}, "3=--", "a b"},
      {{"a", "--expect=", "b"}, "3=", "a b"},
      {{"--checks", "a"}, "1", "a"},  // the prefix of one name alone
      {{"--dry-r", "a"}, "2", "a"},
      {{"--dry-c", "a"}, "0", "a"},
      {{"--check", "a"}, "0", "a"},  // a whole name beats longer ones
      {{"--exp", "x", "a"}, "3=x", "a"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.args);
    EXPECT_TRUE(parsed.ok) << c.args[0];
    EXPECT_EQ(parsed.options, c.options) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(parsed.operands, c.operands) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(CommandLineTest, PosixlyCorrectEndsOptionsAtTheFirstOperand) {
  setenv("POSIXLY_CORRECT", "1", 1);
  const Parsed parsed = Parse({"-s", "a", "-n", "b"});
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.options, "1");
  EXPECT_EQ(parsed.operands, "a -n b");
}

TEST_F(CommandLineTest, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {"--che", "a"},  // --check, --checksum: ambiguous
      {"--dry", "a"},  // two options
      {"a", "--bogus"},  {"a", "-x"},        {"a", "-e"},
      {"a", "--expect"}, {"a", "--check=1"}, {"a", "--=x"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Parsed parsed = Parse(cases[i]);
    EXPECT_FALSE(parsed.ok) << cases[i][0] << " " << cases[i][1];
    EXPECT_EQ(parsed.status, 2) << cases[i][0] << " " << cases[i][1];
  }
}

TEST_F(CommandLineTest, OperandsMissingOrExtra) {
  Console console(kProgram.name);
  CommandLine line;
  int status = 0;
  EXPECT_FALSE(CheckOperands(&console, kProgram, line, &status));
  EXPECT_EQ(status, 2);
  line.operands = {"a", "b", "c"};
  status = 0;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckOperands(&console, kProgram, line, &status));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tool: extra operand 'c' ignored\n");
}

}  // namespace
