// The text of one launcher log record: "2024-03-05 17:04:09 root:INFO:message".
#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace orvane {

enum class Level { INFO, ERROR_ };

// The record without line end; line ends inside the message become blanks, so that a
// record stays one line whatever it carries.
std::string format_log_record(const std::tm& local_time, Level level, std::string_view message);

}  // namespace orvane
