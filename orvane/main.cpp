// Orvane: starts, stops and restarts the deployment client's local web server and
// its desktop user interface.
#include <windows.h>
#include <shellapi.h>

#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "config.h"
#include "errors.h"
#include "launcher_state.h"
#include "logger.h"
#include "text.h"

using namespace orvane;

namespace {
std::vector<std::wstring> command_line_words() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> words;
  if (argv) {
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    LocalFree(argv);
  }
  if (words.empty()) words.emplace_back(L"");
  return words;
}

void usage() {
  print_line("usage: server.py [option]");
  print_line("options:");
  print_line("       : restart server");
  print_line("start  : start server");
  print_line("stop   : stop server");
  print_line("restart: restart server");
}

int run(const std::vector<std::wstring>& words) {
  LauncherState& st = state();
  st.paths = make_paths(words[0]);
  logger().open(st.paths.LOG_FILE);
  st.WEB2PY_PORT = get_server_config(st.paths.SERVER_CONFIG_PATH, "server_port");
  st.UI_PORT_LINE_SET = "let port = " + std::to_string(st.WEB2PY_PORT) + ";";

  std::vector<std::string> args;
  for (const auto& w : words) args.push_back(to_utf8(w));
  logger().info("Orvane start, args: " + py_list(args));

  // The words are compared exactly, letter case included; the command's result is not used.
  std::string word = args.size() == 2 ? args[1] : "";
  if (args.size() == 1 || word == "start") {
    start();
  } else if (args.size() == 2 && word == "stop") {
    stop();
  } else if (args.size() == 2 && word == "restart") {
    restart();
  } else if (args.size() == 2 && word == "start_server") {
    start_server();
  } else if (args.size() == 2 && word == "--help") {
    usage();
  } else {
    print_line("invalid option");
    print_line("Try 'server.py --help' for more information");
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
