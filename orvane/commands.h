// The launcher's commands and the routines they share.
#pragma once
#include <optional>
#include <set>
#include <string>

namespace orvane {

std::optional<std::wstring> get_current_server_status();
// Whether a server of this installation runs: a "web2py.exe" whose program is this
// installation's server program file, whatever the pid file says.
bool check_web2py_running();
void running_waring_msg();
int _post_used_error_msg(const std::wstring& p_name);

// 1 when the server was started, 0 otherwise (after the restart question when the
// server of this installation already runs).
int start_server();
// The result of start_server, 0 when the port is taken, or nothing after the restart question.
std::optional<int> start();
void stop_ui();
// Ends every server of this installation (the pid text is only logged); returns the
// ids of those it told to end.
std::set<unsigned long> kill_process(const std::string& pid);
// 1 when no server of this installation runs any more, 0 when one still does (or
// something else holds the port after an error). The pid file is deleted only in the
// first case; one that cannot be read or deleted is logged and ends no less.
int stop();
// True when the server was stopped and started again.
bool restart();

// The pid text of the server's pid file: its content (ANSI code page) stripped;
// empty when there is no pid file.
std::string read_pid_text();

}  // namespace orvane
