/*
 * Picks the message-box language from a marker text's first line, defaulting to CN.
 */
#include "language.h"

#include "text.h"

namespace orvane {

std::string lang_of_marker(const std::string& marker) {
  std::string first = marker.substr(0, marker.find_first_of("\r\n"));
  return ends_with(strip(first), "_EN") ? "EN" : "CN";
}

}  // namespace orvane
