// The launcher's configuration: one integer, "server_port".
#pragma once
#include <string>

namespace orvane {

// Takes `conf_key` from a JSON object given as UTF-8 text and checks it: present,
// not empty/null/false/0, and a JSON integer. Throws LauncherError with the
// description of the failure.
long long parse_integer_setting(const std::string& json_text, const std::string& conf_key);

// The same for a TCP port: an integer setting from 1 to 65535.
int parse_port_setting(const std::string& json_text, const std::string& conf_key);

}  // namespace orvane
