#include "port_line.h"

#include <regex>
#include <vector>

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
}  // namespace

std::string ui_port_line_set(int port) { return "let port = " + std::to_string(port) + ";"; }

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

}  // namespace orvane
