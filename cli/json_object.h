// The programs' --json: one object on standard output at the end of a run,
// for scripts. Names are bytes, not text: each byte that is not part of
// valid UTF-8, and each control character, is written as \u00XX with the
// byte's value, so that the object is always valid JSON.
#ifndef CLI_JSON_OBJECT_H_
#define CLI_JSON_OBJECT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/report.h"
#include "include/patchtools.h"

// `bytes` as a JSON string, quotes included.
std::string JsonString(const std::string& bytes);

// Members added in order, each key once.
class JsonObject {
 public:
  void String(const char* key, const std::string& value);
  void Bool(const char* key, bool value);
  void Number(const char* key, uint64_t value);
  void SignedNumber(const char* key, int64_t value);
  // 8 upper-case hexadecimal digits, as the programs print a CRC-32.
  void Crc(const char* key, uint32_t crc);
  void Object(const char* key, const JsonObject& value);

  // "{...}", on one line.
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  void Key(const char* key);
  std::string members_;
};

// The failure of a file call, as --json gives it: "error" (the code, its
// PT_E_* name and pt_strerror's words), "file" (its role and name, when one
// is named) and "system_error" (when the system failed).
void AddFileCallFailure(JsonObject* object, int status,
                        const pt_file_result& result);

// The object and a line end on `out`, flushed; false when it could not be
// written (a message on `console` then says so).
bool PrintJson(Console* console, std::FILE* out, const JsonObject& object);

#endif  // CLI_JSON_OBJECT_H_
