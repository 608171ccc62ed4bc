// The launcher's configuration: one integer, "server_port".
#pragma once
#include <string>

namespace orvane {

// Takes `conf_key` from a JSON object given as UTF-8 text and checks it: present,
// not empty/null/false/0, and a JSON integer. Throws LauncherError with the
// description of the failure.
long long parse_integer_setting(const std::string& json_text, const std::string& conf_key);

// Reads the setting from the file; shows the configuration error box before any
// failure is passed on.
long long get_server_config(const std::wstring& conf_path, const std::string& conf_key);

}  // namespace orvane
