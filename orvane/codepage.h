// The system's text conversions: the ANSI code page (log, console and several files)
// and the descriptions of Win32 error codes.
#pragma once
#include <string>
#include <string_view>

namespace orvane {

std::string utf8_to_ansi(std::string_view utf8);
std::string ansi_to_utf8(std::string_view ansi);

// Description of a Win32 error code, without the trailing line end.
std::string win32_message(unsigned long code);

}  // namespace orvane
