// Text helpers of the launcher: code-page conversions and the renderings used in
// log records and printed lines.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Inside the launcher every message is UTF-8; paths are wide strings.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
// The system's ANSI code page, used for the log, the console and several files.
std::string utf8_to_ansi(std::string_view utf8);
std::string ansi_to_utf8(std::string_view ansi);
bool is_valid_utf8(std::string_view bytes);

// Strips blanks and line ends (space, tab, CR, LF, VT, FF) from both ends.
std::string strip(std::string_view s);
bool ends_with(std::string_view s, std::string_view tail);
bool starts_with(std::string_view s, std::string_view head);
bool all_decimal_digits(std::string_view s);  // non-empty, '0'..'9' only

// Renderings in the familiar quoted form: 'text', ['a', 'b'], b'raw\r\n'.
std::string py_quote(std::string_view s);
std::string py_list(const std::vector<std::string>& items);
std::string bytes_repr(std::string_view raw);

// Fills each "{}" of the pattern with the next argument, in order.
std::string fill(std::string_view pattern, const std::vector<std::string>& args);

// Description of a Win32 error code, without the trailing line end.
std::string win32_message(unsigned long code);

}  // namespace orvane
