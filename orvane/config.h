// Reading the launcher's configuration file.
#pragma once
#include <string>

namespace orvane {

// Reads the port setting `conf_key` (an integer from 1 to 65535) from the JSON file;
// shows the configuration error box before any failure is passed on.
int get_server_config(const std::wstring& conf_path, const std::string& conf_key);

}  // namespace orvane
