// The language of the message boxes, from the web application's "appversion" file.
#pragma once
#include <string>

namespace orvane {

// "EN" when the marker's first line, stripped of blanks and line ends, ends in "_EN";
// "CN" otherwise (an empty marker included).
std::string lang_of_marker(const std::string& marker_ansi);

}  // namespace orvane
