// The launcher's commands and the routines they share.
#pragma once
#include <optional>
#include <string>

namespace orvane {

std::optional<std::wstring> get_current_server_status();
bool check_web2py_running();
void running_waring_msg();
int _post_used_error_msg(const std::wstring& p_name);

int start_server();
std::optional<int> start();
void stop_ui();
void kill_process(const std::string& pid);
int stop();
void restart();

// The pid text of the server's pid file: its content (ANSI code page) stripped;
// empty when there is no pid file.
std::string read_pid_text();

}  // namespace orvane
