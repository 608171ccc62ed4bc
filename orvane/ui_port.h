// The port line of the user interface's start-up script ("let port = 8000;").
#pragma once
#include <string>

namespace orvane {

enum class PortLineResult { REWRITTEN, NO_LINES, NOT_FOUND };

// Splits UTF-8 text into lines (CR LF, LF and CR each end one), replaces the first
// line that begins with "let port =" and ends in ";" by `port_line`, and joins the
// lines again with CR LF (a last line without a line end stays without one).
PortLineResult rewrite_port_line(const std::string& text, const std::string& port_line, std::string& out);

// Rewrites the port line of the script; ends the run with status 1 when it cannot.
void write_UI_port_file();

}  // namespace orvane
