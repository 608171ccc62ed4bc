// The port line of the user interface's start-up script ("let port = 8000;").
#pragma once
#include <string>

namespace orvane {

enum class PortLineResult { REWRITTEN, NO_LINES, NOT_FOUND };

// "let port = %s;" filled with the port.
std::string ui_port_line_set(int port);

// Splits UTF-8 text into lines (CR LF, LF and CR each end one), replaces the first
// line that begins with "let port =" and ends in ";" by `port_line`, and joins the
// lines again with CR LF (a last line without a line end stays without one).
PortLineResult rewrite_port_line(const std::string& text, const std::string& port_line, std::string& out);

}  // namespace orvane
