/*
 * Maps the launcher's single argument to a Command and holds the usage and invalid-option lines
 * that callers print; command_of keeps no state.
 */
#include "command_words.h"

namespace orvane {

const std::vector<std::string> USAGE_LINES = {
    "usage: server.py [option]", "options:", "       : restart server", "start  : start server",
    "stop   : stop server",      "restart: restart server",
};

const std::vector<std::string> INVALID_OPTION_LINES = {
    "invalid option",
    "Try 'server.py --help' for more information",
};

Command command_of(const std::vector<std::string>& args) {
  // No argument means start, and a second argument makes the call invalid before any word is
  // compared, so "start stop" gives INVALID.
  if (args.empty()) return Command::START;
  if (args.size() > 1) return Command::INVALID;
  const std::string& word = args[0];
  if (word == "start") return Command::START;
  if (word == "stop") return Command::STOP;
  if (word == "restart") return Command::RESTART;
  if (word == "start_server") return Command::START_SERVER;
  if (word == "--help") return Command::HELP;
  return Command::INVALID;
}

}  // namespace orvane
