/*
 * Builds one log record line from a local time, a level and a message.
 */
#include "log_record.h"

namespace orvane {

std::string format_log_record(const std::tm& t, Level level, std::string_view message) {
  char stamp[32];
  // A zero return leaves the buffer's contents unspecified, so the stamp is emptied instead.
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t) == 0) stamp[0] = '\0';
  std::string rec = stamp;
  rec += " root:";
  rec += level == Level::INFO ? "INFO" : "ERROR";
  rec += ':';
  size_t head = rec.size();
  rec += message;
  for (size_t i = head; i < rec.size(); ++i)
    if (rec[i] == '\r' || rec[i] == '\n') rec[i] = ' ';
  return rec;
}

}  // namespace orvane
