/*
 * Writes the UI port into the UI index file: reads the file, checks that it is UTF-8, rewrites its
 * port line with the state's UI_PORT_LINE_SET and replaces the file. Each failure prints and logs
 * a message, then throws ExitRequest with EXIT_COMMAND_FAILED.
 */
#include "ui_port.h"

#include <exception>

#include "errors.h"
#include "files.h"
#include "launcher_state.h"
#include "logger.h"
#include "message_box.h"
#include "port_line.h"
#include "text.h"

namespace orvane {

namespace {
[[noreturn]] void end_run(const std::string& message) {
  print_line(message);
  logger().error(message);
  throw ExitRequest{EXIT_COMMAND_FAILED, message};
}
}  // namespace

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
    // end_run never returns, so this case does not fall through into NOT_FOUND.
    case PortLineResult::NO_LINES:
      end_run("Read file=" + path_text + " error");
    // Of all the failures, only this one also shows an error window before the run ends.
    case PortLineResult::NOT_FOUND: {
      std::string message = "Not found set port line in file=" + path_text;
      print_line(message);
      logger().error(message);
      _err_msg_window("配置文件有误！请勿随意修改配置文件。",
                      "Configuration file error! Please do not modify the configuration file arbitrarily.");
      throw ExitRequest{EXIT_COMMAND_FAILED, message};
    }
    case PortLineResult::REWRITTEN:
      break;
  }
  Replacement how;
  try {
    how = replace_file(path, updated);
  } catch (const std::exception& e) {
    end_run("Write file=" + path_text + " error: " + e.what());
  }
  // replace_file reports, rather than throws, when it had to write in place or left a new file
  // beside the original. Both cases are logged and the run continues.
  if (!how.in_place_because.empty())
    logger().info("Rewrote file=" + path_text + " in place: " + how.in_place_because);
  if (!how.left_behind.empty()) logger().error("Left a new file beside file=" + path_text + ": " + how.left_behind);
}

}  // namespace orvane
