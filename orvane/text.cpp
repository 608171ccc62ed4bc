/*
 * Converts text between UTF-8, wide strings and the ANSI code page through the Win32 conversion
 * calls, trims and tests strings, and renders strings, lists and raw bytes in quoted form for log
 * lines. Every code-page conversion goes through the two private helpers, and the ANSI conversions
 * pass through a wide string on the way. fill and win32_message build message text from patterns
 * and from system error codes.
 */
#include "text.h"

#include <windows.h>

#include <cstdio>

namespace orvane {

namespace {
// Works in two passes: the first call, with a null buffer, returns the number of wide characters
// needed, and the second fills a string of exactly that size. If the first call fails it returns 0
// and the result is empty.
std::wstring mb_to_wide(UINT cp, std::string_view s) {
  // An empty input is handled here because a zero input length makes the conversion call fail.
  if (s.empty()) return {};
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
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::wstring to_wide(std::string_view utf8) { return mb_to_wide(CP_UTF8, utf8); }
std::string to_utf8(std::wstring_view wide) { return wide_to_mb(CP_UTF8, wide); }
std::string utf8_to_ansi(std::string_view utf8) { return wide_to_mb(CP_ACP, to_wide(utf8)); }
std::string ansi_to_utf8(std::string_view ansi) { return to_utf8(mb_to_wide(CP_ACP, ansi)); }

// With MB_ERR_INVALID_CHARS the length query fails and returns 0 on any invalid sequence, so a
// positive count means the whole input decodes.
bool is_valid_utf8(std::string_view s) {
  if (s.empty()) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

// Example: "\t ab \r\n" stops at b=2 and e=4, giving "ab". An all-blank input leaves b equal to e
// and gives an empty string.
std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
// substr clamps the length, so a head longer than s compares against all of s and gives false.
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

bool all_decimal_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only backslash and single quote get a backslash. Other bytes, line ends included, are copied as
// they are, so a'b becomes 'a\'b'.
std::string py_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_quote(items[i]);
  }
  return out + "]";
}

// Bytes below 0x20, or 0x7f and above, that have no short escape are written as lower-case hex, so
// byte 0x1b becomes \x1b and byte 0xe4 becomes \xe4.
std::string bytes_repr(std::string_view raw) {
  std::string out = "b'";
  for (unsigned char c : raw) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "'";
}

// A "{}" beyond the last argument is copied literally and surplus arguments are ignored:
// fill("{}-{}", {"a"}) gives "a-{}".
std::string fill(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its pointer through
// the cast argument, so the buffer is released with LocalFree. strip removes the trailing line
// end. An unknown code leaves the text empty, and the result falls back to "error <code>".
std::string win32_message(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = strip(to_utf8(std::wstring_view(buf, n)));
  if (buf) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace orvane
