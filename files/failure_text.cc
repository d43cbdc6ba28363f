#include "files/failure_text.h"

#include <cstdarg>
#include <cstdio>

std::string FormatList(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatList(format, args);
  va_end(args);
  return text;
}

std::string SystemFailure(const char* what, const char* name, DWORD error) {
  return std::string(what) + " '" + name + "': " + DescribeSystemError(error);
}

namespace {

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::string EscapeControls(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && !IsControl(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  if (i == text.size()) return text;  // the usual case, as it was
  std::string escaped(text, 0, i);
  while (i < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (!IsControl(byte)) {
      escaped += text[i++];
      continue;
    }
    // One $'...' for the whole run, as the shell quotes it.
    escaped += "'$'";
    for (; i < text.size() && IsControl(static_cast<unsigned char>(text[i]));
         ++i) {
      static const char kLetters[] = "abtnvfr";  // bytes 7 to 13
      const unsigned char control = static_cast<unsigned char>(text[i]);
      escaped += '\\';
      if (control >= 7 && control <= 13) {
        escaped += kLetters[control - 7];
      } else {
        escaped += static_cast<char>('0' + (control >> 6));
        escaped += static_cast<char>('0' + ((control >> 3) & 7));
        escaped += static_cast<char>('0' + (control & 7));
      }
    }
    // Opened again for what follows, unless that is the closing quote.
    if (i < text.size() && text[i] == '\'') {
      escaped += '\'';
      ++i;
    } else {
      escaped += "''";
    }
  }
  return escaped;
}
