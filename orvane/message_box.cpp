/*
 * Shows message boxes in Chinese or English, picking the language from the marker file, which is
 * read again on every call. get_app_lang falls back to CN, after logging and printing why, when
 * the file cannot be read.
 */
#include "message_box.h"

#include <windows.h>

#include <exception>

#include "files.h"
#include "language.h"
#include "launcher_state.h"
#include "logger.h"
#include "text.h"

namespace orvane {

std::string get_app_lang() {
  const std::wstring& path = state().paths.LOCAL_APPVERSION_PATH;
  try {
    return lang_of_marker(read_file(path));
  } catch (const std::exception& e) {
    std::string msg = fill("Read app file {} failed: {}", {to_utf8(path), e.what()});
    logger().info(msg);
    print_line(msg);
    return "CN";
  }
}

namespace {
int show(UINT style, const char* cn_title, const char* en_title, const std::string& cn_msg,
         const std::string& en_msg) {
  // Any language other than EN gets the Chinese title and text.
  bool en = get_app_lang() == "EN";
  std::wstring title = to_wide(en ? en_title : cn_title);
  std::wstring text = to_wide(en ? en_msg : cn_msg);
  // Returns the MessageBoxW result, such as IDOK or IDCANCEL for the warning box.
  return MessageBoxW(nullptr, text.c_str(), title.c_str(), style);
}
}  // namespace

int _err_msg_window(const std::string& cn_msg, const std::string& en_msg) {
  return show(MB_ICONERROR, "Orvane错误提示", "Orvane Error Tip", cn_msg, en_msg);
}

int _warning_msg_window(const std::string& cn_msg, const std::string& en_msg) {
  return show(MB_ICONEXCLAMATION | MB_OKCANCEL, "Orvane提示", "Orvane Tip", cn_msg, en_msg);
}

}  // namespace orvane
