// A message's control bytes as the shell's $'...' escapes: one line, nothing
// for the terminal to act on, and plain text as it was.
#include "files/failure_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
  const char* what;
  std::string text;
  const char* escaped;
};

TEST(EscapeControls, QuotedNamesAsTheShellWritesThem) {
  const EscapeCase kCases[] = {
      {"plain", "cannot open 'a b': gone", "cannot open 'a b': gone"},
      {"empty", "", ""},
      {"empty name", "cannot open '': gone", "cannot open '': gone"},
      {"line feed", "cannot open 'a\nb': gone",
       "cannot open 'a'$'\\n''b': gone"},
      {"escape sequence", "'p\x1b[31m' is not a patch",
       "'p'$'\\033''[31m' is not a patch"},
      {"DEL, alone", "'\x7f'", "''$'\\177'"},
      {"a run of several, first and last", "'\r\tx\a\b\v\f'",
       "''$'\\r\\t''x'$'\\a\\b\\v\\f'"},
      {"other controls in octal", std::string("'\x01\x1f'"), "''$'\\001\\037'"},
      // Left as the message has it: only control bytes change.
      {"a quote in the name", "cannot open 'it's': gone",
       "cannot open 'it's': gone"},
      {"bytes above 0x7F", "'caf\xc3\xa9'", "'caf\xc3\xa9'"},
  };
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EscapeControls(c.text), c.escaped);
  }
}

}  // namespace
