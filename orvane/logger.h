// The process-wide launcher log: one line per record appended to "start.log",
// level INFO and above, in the system's ANSI code page.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "log_record.h"

namespace orvane {

class Logger {
 public:
  // Opens the log for appending; throws LauncherError when it cannot.
  void open(const std::wstring& path);
  void log(Level level, std::string_view message_utf8);
  void info(std::string_view m) { log(Level::INFO, m); }
  void error(std::string_view m) { log(Level::ERROR_, m); }
  ~Logger();

 private:
  std::FILE* fp_ = nullptr;
};

Logger& logger();

// Prints a line on standard output or error in the console's code page (the ANSI code page here).
void print_line(std::string_view utf8);
void print_error_line(std::string_view utf8);

}  // namespace orvane
