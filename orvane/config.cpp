#include "config.h"

#include <nlohmann/json.hpp>

#include "errors.h"
#include "files.h"
#include "message_box.h"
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

long long get_server_config(const std::wstring& conf_path, const std::string& conf_key) {
  auto box = [] { _err_msg_window("服务配置获取异常！", "Service configuration retrieval exception!"); };
  if (!is_file(conf_path)) {
    box();
    throw LauncherError("配置文件不存在！");
  }
  try {
    return parse_integer_setting(read_file(conf_path), conf_key);
  } catch (const LauncherError&) {
    box();
    throw;
  }
}

}  // namespace orvane
