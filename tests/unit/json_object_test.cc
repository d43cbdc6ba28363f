// The --json writer's strings: names are bytes, and whatever they hold the
// result is valid JSON; valid UTF-8 is kept, every other byte becomes
// \u00XX of its value.
#include "cli/json_object.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonStringTest, EscapesWhatJsonRequiresAndMapsBytesThatAreNotUtf8) {
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"plain name.pat", "\"plain name.pat\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("\x01\n\t\x1f\x7f", 5),
       "\"\\u0001\\u000A\\u0009\\u001F\\u007F\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff\xfe", "\"\\u00FF\\u00FE\""},
      // Overlong forms, a surrogate, beyond U+10FFFF, a lone continuation
      // byte, a sequence cut short at the end and one cut by another byte.
      {"\xc0\xaf", "\"\\u00C0\\u00AF\""},
      {"\xe0\x80\xaf", "\"\\u00E0\\u0080\\u00AF\""},
      {"\xed\xa0\x80", "\"\\u00ED\\u00A0\\u0080\""},
      {"\xf4\x90\x80\x80", "\"\\u00F4\\u0090\\u0080\\u0080\""},
      {"\x80", "\"\\u0080\""},
      {"a\xe2\x82", "\"a\\u00E2\\u0082\""},
      {"\xe2x\xac", "\"\\u00E2x\\u00AC\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.bytes), c.json) << c.json;
  }
}

TEST(JsonObjectTest, MembersInOrderOnOneLine) {
  JsonObject inner;
  inner.SignedNumber("code", -61);
  JsonObject object;
  object.Bool("ok", false);
  object.Number("length", 18446744073709551615u);
  object.Crc("crc32", 0x0a1b2c3d);
  object.Object("error", inner);
  EXPECT_EQ(object.Text(),
            "{\"ok\": false, \"length\": 18446744073709551615, \"crc32\": "
            "\"0A1B2C3D\", \"error\": {\"code\": -61}}");
}

}  // namespace
