// The bilingual message boxes; their language comes from the language marker.
#pragma once
#include <string>

namespace orvane {

std::string get_app_lang();

int _err_msg_window(const std::string& cn_msg, const std::string& en_msg);
int _warning_msg_window(const std::string& cn_msg, const std::string& en_msg);

}  // namespace orvane
