// The bilingual message boxes and the language marker that picks their language.
#pragma once
#include <string>

namespace orvane {

// "EN" when the marker's first line (stripped) ends in "_EN", else "CN".
std::string lang_of_marker(const std::string& marker_ansi);
std::string get_app_lang();

int _err_msg_window(const std::string& cn_msg, const std::string& en_msg);
int _warning_msg_window(const std::string& cn_msg, const std::string& en_msg);

}  // namespace orvane
