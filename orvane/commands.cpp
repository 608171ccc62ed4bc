#include "commands.h"

#include <windows.h>

#include <exception>
#include <map>
#include <set>

#include "cleanup.h"
#include "codepage.h"
#include "digest_check.h"
#include "errors.h"
#include "file_lock.h"
#include "files.h"
#include "launcher_state.h"
#include "logger.h"
#include "message_box.h"
#include "path_confinement.h"
#include "paths.h"
#include "system_info.h"
#include "text.h"
#include "ui_port.h"

namespace orvane {

namespace {
std::string u8(const std::wstring& w) { return to_utf8(w); }
std::string port_text() { return std::to_string(state().WEB2PY_PORT); }

std::string render_pids(const std::map<unsigned long, std::wstring>& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [pid, path] : table) {
    out += (first ? "" : ", ") + std::to_string(pid) + ": " + py_quote(u8(path));
    first = false;
  }
  return out + "}";
}

// Whether a "web2py.exe" runs this installation's server program: whether its program
// is that very file, however either path spells the folder (a link to it, its short
// form, another letter case). A program file in use can be renamed away (an update does
// so), and then neither it nor, until a new one stands there, the installation's server
// program can be opened: the folder it ran from then decides, by its identity, with the
// file's name. Its text cannot: a folder may tell names apart by letter case (Windows
// lets a folder do so, and Wine's folders on Unix file systems all do), so "x\a" and
// "x\A" may be two installations. The text is all there is only when the folder cannot
// be opened either.
bool is_installation_server(const std::wstring& image_path) {
  const std::wstring& server = state().paths.WEB2PY_EXE_PATH;
  if (auto same = same_file(image_path, server)) return *same;
  if (auto same = same_file(folder_part(image_path), folder_part(server)))
    return *same && same_path(last_component(image_path), last_component(server));
  return same_place(image_path, server, current_dir());
}

// The servers of this installation that run.
std::map<unsigned long, std::wstring> installation_servers() {
  std::map<unsigned long, std::wstring> found = processes_named(L"web2py.exe");
  std::erase_if(found, [](const auto& entry) { return !is_installation_server(entry.second); });
  return found;
}

// Throws LauncherError while a server of this installation still runs. Those in
// `ended` were just told to end and get ten seconds between them to do so.
void confirm_server_stopped(const std::set<unsigned long>& ended) {
  const ULONGLONG deadline = GetTickCount64() + 10000;
  for (const auto& [pid, path] : installation_servers()) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) {
      if (GetLastError() == ERROR_INVALID_PARAMETER) continue;  // gone since the listing
    } else {
      ULONGLONG now = GetTickCount64();
      DWORD wait_ms = ended.count(pid) && now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      DWORD waited = WaitForSingleObject(h, wait_ms);
      CloseHandle(h);
      if (waited == WAIT_OBJECT_0) continue;
    }
    throw LauncherError(fill("the server {} still runs as process {}", {u8(path), std::to_string(pid)}));
  }
}

// Starts a program without waiting for it; its command line names it in double quotes.
void launch(const std::wstring& program, const std::wstring& arguments) {
  std::wstring line = L"\"" + program + L"\"" + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw LauncherError("cannot start " + py_quote(u8(program)) + ": " + win32_message(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}
}  // namespace

std::string read_pid_text() {
  const std::wstring& pid_path = state().paths.PID_PATH;
  if (!exists(pid_path)) return {};
  return strip(ansi_to_utf8(read_file(pid_path)));
}

std::optional<std::wstring> get_current_server_status() {
  auto owner = listening_owner(state().WEB2PY_PORT);
  if (!owner) return std::nullopt;
  return process_image_name(*owner);
}

bool check_web2py_running() {
  // Known by its program, not by the pid file: a server writes its pid file only some
  // time after it has started and listens, the file may be lost or unreadable, and the
  // process it names may be another installation's server.
  return !installation_servers().empty();
}

void running_waring_msg() {
  int pressed = _warning_msg_window("Orvane 运行中，是否重启Orvane？",
                                    "Orvane is already running! do you want to restart Orvane?");
  if (pressed == IDOK) restart();
}

int _post_used_error_msg(const std::wstring& p_name) {
  logger().error(fill("Port: {} is already used, Please make sure the port is available.", {port_text()}));
  return _err_msg_window(fill("检测到工具端口：{} 已被 {} 占用， 请确认端口是否可用", {port_text(), u8(p_name)}),
                         fill("Detected that tool port {} has been occupied by {}, Please make sure the port is "
                              "available.",
                              {port_text(), u8(p_name)}));
}

int start_server() {
  try {
    run_digest_check();
  } catch (const std::exception& e) {
    std::string msg = std::string("Check MD5 failed,reason=") + e.what();
    print_line(msg);
    logger().error(msg);
    stop();
    _md5_error_msg();
    return 0;
  }
  int result = 0;
  bool running = false;
  try {
    FileLock lock(LOCK_FILE);
    FileLockScope held(lock);
    // Another launcher may have started the server since this one looked, while it
    // waited for the lock.
    if (check_web2py_running()) {
      running = true;
    } else if (auto busy = get_current_server_status()) {
      print_line("Failed to start server: Please make sure the port is available.");
      _post_used_error_msg(*busy);
      stop();
      return 0;
    } else {
      // Started directly rather than through the shell, so that nothing in the
      // installation's path can change what the command does.
      launch(state().paths.WEB2PY_EXE_PATH,
             to_wide(std::string(" -i ") + SERVER_BIND_IP + " -p " + port_text() + " --no-banner"));
      result = 1;
    }
  } catch (const std::exception& e) {
    std::string msg = std::string("Failed to start the web2py server: ") + e.what();
    logger().error(msg);
    print_line(msg);
  }
  // Asked with the lock released: a restart takes it again.
  if (running) running_waring_msg();
  return result;
}

std::optional<int> start() {
  try {
    if (check_web2py_running()) {
      running_waring_msg();
      return std::nullopt;
    }
    if (auto busy = get_current_server_status()) {
      _post_used_error_msg(*busy);
      stop();
      return 0;  // nothing was started, whatever the stop found
    }
  } catch (const std::exception& e) {
    print_line(std::string("Find Orvane process Failed: ") + e.what());
  }
  write_UI_port_file();
  launch(state().paths.UI_PATH, L"");
  _del_temp_file();
  _del_dll_file();
  _copy_new_file();
  _del_old_post_files();
  bak_logs();
  return start_server();
}

void stop_ui() {
  unsigned long own = GetCurrentProcessId();
  auto found = processes_named(L"Orvane.exe");
  std::wstring ui_abs = absolute_path(state().paths.UI_PATH);
  logger().info("ui_abs_path: " + u8(ui_abs));
  logger().info(fill("stop_ui, current_pid: {}, ui_pid_dict: {}", {std::to_string(own), render_pids(found)}));
  for (const auto& [pid, path] : found)
    if (pid != own && path == ui_abs) exec_cmd(fill("taskkill /F /PID {}", {std::to_string(pid)}));
}

std::set<unsigned long> kill_process(const std::string& pid) {
  auto found = processes_named(L"web2py.exe");
  std::wstring web2py_abs = absolute_path(state().paths.WEB2PY_EXE_PATH);
  logger().info("web2py_abs_path: " + u8(web2py_abs));
  logger().info(fill("kill_process, pid: {}, web2py_pid_dict: {}", {pid, render_pids(found)}));
  // Every server of this installation, whether the pid file names it or not: a pid file
  // read half-written, stale or lost must not leave one running that nothing names any
  // more. Only numbers of the process list reach the shell.
  std::set<unsigned long> ended;
  for (const auto& [id, path] : found) {
    if (!is_installation_server(path)) continue;
    exec_cmd(fill("taskkill /F /PID {}", {std::to_string(id)}));
    ended.insert(id);
  }
  return ended;
}

int stop() {
  // What went wrong on the way. The pid text is only logged, so a pid file that cannot
  // be read keeps no server of this installation from being ended.
  std::optional<std::string> failure;
  try {
    stop_ui();
    const std::wstring& pid_path = state().paths.PID_PATH;
    bool had_pid_file = exists(pid_path);
    std::string pid;
    if (had_pid_file) {
      try {
        pid = read_pid_text();
      } catch (const std::exception& e) {
        failure = e.what();
        logger().error("Failed to read pid file:" + *failure);
      }
    }
    confirm_server_stopped(kill_process(pid));
    // Deleted only now: while a server runs, its pid file may be all that names it. A
    // folder at its name is no pid file, and is left alone.
    if (is_file(pid_path)) {
      try {
        delete_file(pid_path);
      } catch (const std::exception& e) {
        failure = e.what();
        logger().error("Failed to delete pid file:" + *failure);
      }
    }
    if (had_pid_file && !failure) return 1;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // After a failure, stopped means that neither this installation's server nor anything
  // else holds the port.
  if (failure && (get_current_server_status() || !installation_servers().empty())) {
    std::string msg = "Failed to stop server:" + *failure;
    logger().error(msg);
    print_line(msg);
    return 0;
  }
  logger().info("success to stop server");
  print_line("success to stop server");
  return 1;
}

bool restart() {
  try {
    int stopped = stop();
    logger().info("stop state: " + std::to_string(stopped));
    if (stopped == 1) {
      std::optional<int> started = start();
      if (started && *started == 1) {
        logger().info("success to restart server");
        print_line("success to restart server");
        return true;
      }
    }
    logger().error("Failed to restart server");
    print_line("Failed to restart server");
  } catch (const std::exception& e) {
    std::string msg = std::string("Failed to restart server：") + e.what();
    logger().error(msg);
    print_line(msg);
  }
  return false;
}

}  // namespace orvane
