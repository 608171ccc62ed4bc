#include "config_rules.h"

#include <nlohmann/json.hpp>

#include "errors.h"
#include "text.h"

namespace orvane {

long long parse_integer_setting(const std::string& text, const std::string& key) {
  if (!is_valid_utf8(text)) throw LauncherError("configuration is not UTF-8 text");
  // The file is plain UTF-8; a byte-order mark makes it unreadable, as it always has.
  if (starts_with(text, "\xEF\xBB\xBF")) throw LauncherError("Unexpected UTF-8 BOM");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw LauncherError(e.what());
  }
  if (!doc.is_object()) throw LauncherError("configuration is not a JSON object");
  auto it = doc.find(key);
  if (it == doc.end()) throw LauncherError(py_quote(key));
  const nlohmann::json& v = *it;
  bool empty = v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
               (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty()) ||
               (v.is_object() && v.empty());
  if (empty) throw LauncherError(fill("key: {}, value is null", {key}));
  if (!v.is_number_integer()) throw LauncherError(fill("key: {}, value type error", {key}));
  if (v.is_number_unsigned() && v.get<unsigned long long>() > 9223372036854775807ull)
    throw LauncherError(fill("key: {}, value type error", {key}));
  return v.get<long long>();
}

int parse_port_setting(const std::string& text, const std::string& key) {
  long long port = parse_integer_setting(text, key);
  // A port the system cannot bind would reach the user interface's script and the
  // server's command line; 4294975296, say, is 8000 to anything that keeps 32 bits.
  if (port < 1 || port > 65535)
    throw LauncherError(fill("key: {}, value {} is not a port from 1 to 65535", {key, std::to_string(port)}));
  return static_cast<int>(port);
}

}  // namespace orvane
