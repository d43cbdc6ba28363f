// The Windows side of win32_api.h. The file and tick-count calls are the
// system's own, from kernel32; only what Win32 lacks is defined here.

#include "platform/win32_api.h"

#include <cstdio>

std::string DescribeSystemError(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string description;
  if (length != 0 && text != nullptr) description.assign(text, length);
  if (text != nullptr) LocalFree(text);
  // System messages end in ".\r\n"; our messages end the line themselves.
  while (!description.empty() &&
         (description.back() == '\n' || description.back() == '\r' ||
          description.back() == ' ' || description.back() == '.')) {
    description.pop_back();
  }
  if (description.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "error %lu",
                  static_cast<unsigned long>(code));
    description = fallback;
  }
  return description;
}
