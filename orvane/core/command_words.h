// The launcher's command words: the only argument it takes.
#pragma once
#include <string>
#include <vector>

namespace orvane {

enum class Command { START, STOP, RESTART, START_SERVER, HELP, INVALID };

// The command of the arguments after the program's own path; words compare exactly,
// letter case included, and two or more arguments are invalid.
Command command_of(const std::vector<std::string>& args);

extern const std::vector<std::string> USAGE_LINES;
extern const std::vector<std::string> INVALID_OPTION_LINES;

}  // namespace orvane
