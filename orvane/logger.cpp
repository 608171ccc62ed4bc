/*
 * Implements the process-wide log and console printing. open appends to a file; each log call
 * stamps a record with the local time, converts it from UTF-8 to the ANSI code page and flushes it
 * at once.
 */
#include "logger.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "codepage.h"
#include "errors.h"
#include "text.h"

namespace orvane {

void Logger::open(const std::wstring& path) {
  fp_ = _wfopen(path.c_str(), L"ab");
  if (!fp_) {
    int err = errno;
    // The text carries the errno number, its description and the quoted path.
    throw LauncherError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_quote(to_utf8(path)));
  }
}

void Logger::log(Level level, std::string_view message) {
  // Records logged before open succeeds are dropped silently.
  if (!fp_) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  std::string rec = utf8_to_ansi(format_log_record(local, level, message)) + "\r\n";
  std::fwrite(rec.data(), 1, rec.size(), fp_);
  std::fflush(fp_);
}

Logger::~Logger() {
  if (fp_) std::fclose(fp_);
}

Logger& logger() {
  static Logger the_logger;
  return the_logger;
}

void print_line(std::string_view utf8) {
  std::string line = utf8_to_ansi(utf8) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_error_line(std::string_view utf8) {
  std::string line = utf8_to_ansi(utf8) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvane
