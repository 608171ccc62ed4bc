// The process-wide launcher log: one line per record appended to "start.log",
// level INFO and above, in the system's ANSI code page.
#pragma once
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace orvane {

enum class Level { INFO, ERROR_ };

// "2024-03-05 17:04:09 root:INFO:message", without line end.
std::string format_log_record(const std::tm& local_time, Level level, std::string_view message);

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

// Prints a line on standard output in the console's code page (the ANSI code page here).
void print_line(std::string_view utf8);
void print_error_line(std::string_view utf8);

}  // namespace orvane
