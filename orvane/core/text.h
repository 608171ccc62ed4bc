// Text rules of the launcher: trimming and tests, UTF-8 and wide strings, and the
// renderings used in log records and printed lines. Messages are UTF-8 throughout.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// UTF-8 <-> wide strings (UTF-16 on Windows). Invalid input becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
bool is_valid_utf8(std::string_view bytes);

// Strips blanks and line ends (space, tab, CR, LF, VT, FF) from both ends.
std::string strip(std::string_view s);
bool ends_with(std::string_view s, std::string_view tail);
bool starts_with(std::string_view s, std::string_view head);

// Renderings in the familiar quoted form: 'text', ['a', 'b'], b'raw\r\n'.
std::string py_quote(std::string_view s);
std::string py_list(const std::vector<std::string>& items);
std::string bytes_repr(std::string_view raw);

// Fills each "{}" (fill) or "%s" (fill_printf) of the pattern with the next argument.
std::string fill(std::string_view pattern, const std::vector<std::string>& args);
std::string fill_printf(std::string_view pattern, const std::vector<std::string>& args);

}  // namespace orvane
