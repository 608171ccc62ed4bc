/*
 * Converts between UTF-8 and the system ANSI code page by way of UTF-16, and turns Win32 error
 * codes into text.
 */
#include "codepage.h"

#include <windows.h>

#include "text.h"

namespace orvane {

namespace {
std::wstring mb_to_wide(UINT cp, std::string_view s) {
  // Returned early because the API reports failure for a zero length.
  if (s.empty()) return {};
  // The first call, with no buffer, returns the length needed; the second fills a string of
  // exactly that size.
  int n = MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}
std::string wide_to_mb(UINT cp, std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

std::string utf8_to_ansi(std::string_view utf8) { return wide_to_mb(CP_ACP, to_wide(utf8)); }
std::string ansi_to_utf8(std::string_view ansi) { return to_utf8(mb_to_wide(CP_ACP, ansi)); }

std::string win32_message(unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in buf, hence the cast of &buf; it must
  // be freed with LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = strip(to_utf8(std::wstring_view(buf, n)));
  if (buf) LocalFree(buf);
  // A code with no description, 1234 for example, gives "error 1234".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace orvane
