#include "log_record.h"

namespace orvane {

std::string format_log_record(const std::tm& t, Level level, std::string_view message) {
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t) == 0) stamp[0] = '\0';
  std::string rec = stamp;
  rec += " root:";
  rec += level == Level::INFO ? "INFO" : "ERROR";
  rec += ':';
  for (char c : message) rec += (c == '\r' || c == '\n') ? ' ' : c;
  return rec;
}

}  // namespace orvane
