/*
 * Converts between UTF-8 and UTF-16 and turns system codes into errors. Both conversions call the
 * API twice, first without a buffer to learn the length, then to fill a string of that size. Widen
 * reports what it cannot convert; Narrow has no way to report and returns an empty string.
 */
#include "platform/win32/wide.h"

#include <climits>

#include "platform/file.h"

namespace q9::platform::win32 {

Result<std::wstring> Widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.find('\0') != std::string_view::npos || utf8.size() > INT_MAX) return Error::New("invalid argument");
  // With an explicit length no terminating NUL is counted: "é", two bytes, gives n = 1.
  const int in_len = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, nullptr, 0);
  if (n <= 0) return WinError(::GetLastError());
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, out.data(), n);
  if (n <= 0) return WinError(::GetLastError());
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int in_len = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Error WinError(DWORD code) { return Error::New(SystemErrorText(static_cast<int>(code))); }

}  // namespace q9::platform::win32
