#include "ui_port.h"

#include <exception>
#include <regex>
#include <vector>

#include "errors.h"
#include "files.h"
#include "launcher_state.h"
#include "logger.h"
#include "message_box.h"
#include "text.h"

namespace orvane {

namespace {
// Matched from the first character of a line: begins with "let port =", its last
// character is ";".
const std::regex UI_PORT_LINE_RE("let port =.*;$");

struct Line {
  std::string text;
  bool ended;
};

std::vector<Line> split_lines(const std::string& s) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.push_back({s.substr(start, i - start), true});
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.push_back({s.substr(start), false});
  return lines;
}

[[noreturn]] void end_run(const std::string& message) {
  print_line(message);
  logger().error(message);
  throw ExitRequest{EXIT_PORT_LINE, message};
}
}  // namespace

PortLineResult rewrite_port_line(const std::string& text, const std::string& port_line, std::string& out) {
  std::vector<Line> lines = split_lines(text);
  if (lines.empty()) return PortLineResult::NO_LINES;
  bool found = false;
  for (auto& line : lines) {
    // The text of a line holds no line end, so "$" is the end of the line.
    if (std::regex_search(line.text, UI_PORT_LINE_RE, std::regex_constants::match_continuous)) {
      line.text = port_line;
      found = true;
      break;
    }
  }
  if (!found) return PortLineResult::NOT_FOUND;
  out.clear();
  for (const auto& line : lines) {
    out += line.text;
    if (line.ended) out += "\r\n";
  }
  return PortLineResult::REWRITTEN;
}

void write_UI_port_file() {
  const std::wstring& path = state().paths.UI_INDEX_FILE_PATH;
  std::string path_text = to_utf8(path);
  if (!is_file(path)) end_run("Not found index file path=" + path_text);
  std::string text, updated;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    end_run("Read file=" + path_text + " error: " + e.what());
  }
  if (!is_valid_utf8(text)) end_run("Read file=" + path_text + " error: not UTF-8 text");
  switch (rewrite_port_line(text, state().UI_PORT_LINE_SET, updated)) {
    case PortLineResult::NO_LINES:
      end_run("Read file=" + path_text + " error");
    case PortLineResult::NOT_FOUND: {
      std::string message = "Not found set port line in file=" + path_text;
      print_line(message);
      logger().error(message);
      _err_msg_window("配置文件有误！请勿随意修改配置文件。",
                      "Configuration file error! Please do not modify the configuration file arbitrarily.");
      throw ExitRequest{EXIT_PORT_LINE, message};
    }
    case PortLineResult::REWRITTEN:
      break;
  }
  try {
    write_file(path, updated);
  } catch (const std::exception& e) {
    end_run("Write file=" + path_text + " error: " + e.what());
  }
}

}  // namespace orvane
