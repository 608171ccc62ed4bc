/*
 * Reads a port setting from the configuration file and shows the configuration error box before
 * passing on a LauncherError, whether the file is missing or the setting cannot be parsed.
 */
#include "config.h"

#include "config_rules.h"
#include "errors.h"
#include "files.h"
#include "message_box.h"

namespace orvane {

int get_server_config(const std::wstring& conf_path, const std::string& conf_key) {
  auto box = [] { _err_msg_window("服务配置获取异常！", "Service configuration retrieval exception!"); };
  if (!is_file(conf_path)) {
    box();
    throw LauncherError("配置文件不存在！");
  }
  try {
    return parse_port_setting(read_file(conf_path), conf_key);
  } catch (const LauncherError&) {
    box();
    throw;
  }
}

}  // namespace orvane
