// Orvane: starts, stops and restarts the deployment client's local web server and
// its desktop user interface.
#include <windows.h>
#include <shellapi.h>

#include <exception>
#include <string>
#include <vector>

#include "command_words.h"
#include "commands.h"
#include "config.h"
#include "errors.h"
#include "launcher_state.h"
#include "logger.h"
#include "port_line.h"
#include "text.h"

using namespace orvane;

namespace {
// Splits the process command line by the system's rules; the first word is the program path as
// given.
std::vector<std::wstring> command_line_words() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> words;
  if (argv) {
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    LocalFree(argv);
  }
  // words[0] is always present afterwards, so run can read it and skip it without checking.
  if (words.empty()) words.emplace_back(L"");
  return words;
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_line(line);
}

// Paths come first because the log and the server configuration are found through them, and the
// log is opened before the first record, which would otherwise be dropped.
int run(const std::vector<std::wstring>& words) {
  LauncherState& st = state();
  st.paths = make_paths(words[0]);
  logger().open(st.paths.LOG_FILE);
  st.WEB2PY_PORT = get_server_config(st.paths.SERVER_CONFIG_PATH, "server_port");
  st.UI_PORT_LINE_SET = ui_port_line_set(st.WEB2PY_PORT);

  std::vector<std::string> args;
  for (const auto& w : words) args.push_back(to_utf8(w));
  // The arguments are logged with the program path included.
  logger().info("Orvane start, args: " + py_list(args));

  // "stop" and "restart" end with 0 only when they did their job; the other commands
  // end with 0 whatever they returned.
  switch (command_of(std::vector<std::string>(args.begin() + 1, args.end()))) {
    case Command::START:
      start();
      break;
    case Command::STOP:
      // stop reports success as 1; any other value becomes EXIT_COMMAND_FAILED.
      return stop() == 1 ? 0 : EXIT_COMMAND_FAILED;
    case Command::RESTART:
      return restart() ? 0 : EXIT_COMMAND_FAILED;
    case Command::START_SERVER:
      start_server();
      break;
    case Command::HELP:
      print_lines(USAGE_LINES);
      break;
    case Command::INVALID:
      print_lines(INVALID_OPTION_LINES);
      break;
  }
  return 0;
}
}  // namespace

int main() {
  try {
    return run(command_line_words());
  } catch (const ExitRequest& e) {
    print_error_line(e.message);
    return e.status;
  } catch (const std::exception& e) {
    print_error_line(e.what());
    return EXIT_FAILED;
  }
}
