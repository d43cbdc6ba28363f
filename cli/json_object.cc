#include "cli/json_object.h"

#include <cinttypes>

#include "cli/report.h"
#include "files/failure_text.h"

namespace {

// The length of the valid UTF-8 sequence at bytes[i], or 0 when the byte
// there starts none (overlong forms, surrogates and values beyond U+10FFFF
// included).
size_t Utf8Length(const std::string& bytes, size_t i) {
  const auto at = [&](size_t k) {
    return k < bytes.size() ? static_cast<uint8_t>(bytes[k]) : 0;
  };
  const uint8_t first = at(i);
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

const char* StatusName(int status) {
  switch (status) {
#define PT_NAME(code) \
  case code:          \
    return #code;
    PT_NAME(PT_OK)
    PT_NAME(PT_E_ARGUMENT)
    PT_NAME(PT_E_MEMORY)
    PT_NAME(PT_E_STRUCT)
    PT_NAME(PT_E_STATE)
    PT_NAME(PT_E_HEADER)
    PT_NAME(PT_E_TRUNCATED)
    PT_NAME(PT_E_ORDER)
    PT_NAME(PT_E_RANGE)
    PT_NAME(PT_E_SIGNATURE)
    PT_NAME(PT_E_ENVELOPE)
    PT_NAME(PT_E_UNSUPPORTED)
    PT_NAME(PT_E_TRAILER)
    PT_NAME(PT_E_TRAILING)
    PT_NAME(PT_E_NOT_CHECKED)
    PT_NAME(PT_E_BASE_SHORT)
    PT_NAME(PT_E_TARGET_CRC)
    PT_NAME(PT_E_REFUSED)
    PT_NAME(PT_E_READ)
    PT_NAME(PT_E_WRITE)
    PT_NAME(PT_E_SET_LENGTH)
    PT_NAME(PT_E_SYNC)
    PT_NAME(PT_E_CHECKPOINT)
    PT_NAME(PT_E_INPUT_LENGTH)
    PT_NAME(PT_E_INPUT_CRC)
    PT_NAME(PT_E_SYSTEM)
    PT_NAME(PT_E_NOT_BASE)
    PT_NAME(PT_E_EXPECTED_CRC)
    PT_NAME(PT_E_DAMAGED)
    PT_NAME(PT_E_CHANGED)
    PT_NAME(PT_E_UNSUITABLE)
#undef PT_NAME
    default:
      return "";
  }
}

const char* RoleName(pt_file_role role) {
  switch (role) {
    case PT_FILE_BASE:
      return "base";
    case PT_FILE_PATCH:
      return "patch";
    case PT_FILE_OUTPUT:
      return "output";
    case PT_FILE_JOURNAL:
      return "journal";
    case PT_FILE_TARGET:
      return "target";
    default:
      return "";
  }
}

}  // namespace

std::string JsonString(const std::string& bytes) {
  std::string text = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t byte = static_cast<uint8_t>(bytes[i]);
    if (byte == '"' || byte == '\\') {
      text += '\\';
      text += static_cast<char>(byte);
      ++i;
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += static_cast<char>(byte);
      ++i;
    } else if (const size_t length = byte >= 0x80 ? Utf8Length(bytes, i) : 0) {
      text.append(bytes, i, length);
      i += length;
    } else {
      text += Format("\\u%04X", unsigned{byte});
      ++i;
    }
  }
  return text + "\"";
}

void JsonObject::Key(const char* key) {
  if (!members_.empty()) members_ += ", ";
  members_ += JsonString(key) + ": ";
}

void JsonObject::String(const char* key, const std::string& value) {
  Key(key);
  members_ += JsonString(value);
}

void JsonObject::Bool(const char* key, bool value) {
  Key(key);
  members_ += value ? "true" : "false";
}

void JsonObject::Number(const char* key, uint64_t value) {
  Key(key);
  members_ += Format("%" PRIu64, value);
}

void JsonObject::SignedNumber(const char* key, int64_t value) {
  Key(key);
  members_ += Format("%" PRId64, value);
}

void JsonObject::Crc(const char* key, uint32_t crc) {
  String(key, Format("%08X", static_cast<unsigned>(crc)));
}

void JsonObject::Object(const char* key, const JsonObject& value) {
  Key(key);
  members_ += value.Text();
}

void AddFileCallFailure(JsonObject* object, int status,
                        const pt_file_result& result) {
  JsonObject error;
  error.SignedNumber("code", status);
  error.String("name", StatusName(status));
  error.String("text", pt_strerror(status));
  object->Object("error", error);
  if (result.file != PT_FILE_NONE) {
    JsonObject file;
    file.String("role", RoleName(result.file));
    if (result.name != nullptr) file.String("name", result.name);
    object->Object("file", file);
  }
  if (result.system_error != 0) {
    object->SignedNumber("system_error", result.system_error);
  }
}

bool PrintJson(Console* console, std::FILE* out, const JsonObject& object) {
  const std::string text = object.Text() + "\n";
  if (std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
      std::fflush(out) == 0 && !std::ferror(out)) {
    return true;
  }
  console->Report("cannot write to standard output");
  return false;
}
