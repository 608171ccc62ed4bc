/*
 * Derives the launcher's fixed paths from the path it was invoked with. folder_part cuts the
 * launcher's own name off, and join_path builds every further path from ORVANE_PATH or
 * WEBAPP_PATH, so each entry of Paths starts from the launcher's folder. The three helpers accept
 * either separator, but join_path only ever inserts backslashes.
 */
#include "paths.h"

namespace orvane {

namespace {
bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }
}

std::wstring join_path(const std::wstring& head, const std::wstring& tail) {
  if (head.empty()) return tail;
  wchar_t last = head.back();
  // A bare drive gets no separator, which keeps the path drive-relative: join_path("C:", "x")
  // gives "C:x", while join_path("C:\", "x") gives "C:\x".
  if (is_sep(last) || (head.size() == 2 && last == L':')) return head + tail;
  return head + L"\\" + tail;
}

std::wstring folder_part(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  // drive is 2 when the path begins with a drive letter such as "C:", and 0 otherwise.
  size_t drive = (path.size() >= 2 && path[1] == L':') ? 2 : 0;
  // With no separator, only the drive prefix is left: "C:x.exe" gives "C:" and "x.exe" gives "".
  if (cut == std::wstring::npos) return path.substr(0, drive);
  std::wstring head = path.substr(0, cut + 1);
  // Drop the separators at the end unless they are all there is (a root folder).
  size_t end = head.size();
  while (end > 0 && is_sep(head[end - 1])) --end;
  // For "C:\x.exe", head is "C:\" and end falls to 2, which is not above drive, so "C:\" stays
  // whole. For "\x.exe" the result is "\", and "a\\b" gives "a".
  if (end <= drive) return head;
  return head.substr(0, end);
}

std::wstring last_component(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  // A trailing separator gives an empty component: "C:\a\" gives "".
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

Paths make_paths(const std::wstring& launcher_path) {
  Paths p;
  // A launcher invoked by bare name gives "", and join_path then returns each tail unchanged, so
  // every path below is relative to the current directory.
  p.ORVANE_PATH = folder_part(launcher_path);
  p.WEBAPP_PATH = join_path(p.ORVANE_PATH, L"webapp");
  p.WEB2PY_EXE_PATH = join_path(p.WEBAPP_PATH, L"web2py.exe");
  p.PID_PATH = join_path(p.WEBAPP_PATH, L"httpserver.pid");
  p.LOG_PATH = join_path(p.WEBAPP_PATH, L"logs");
  p.LOG_ZIP_PATH = join_path(p.WEBAPP_PATH, L"logs_bak");
  p.MD5_PATH = join_path(p.WEBAPP_PATH, L"Orvane_check.md5");
  p.UI_WORK_DIR = join_path(join_path(join_path(p.WEBAPP_PATH, L"applications"), L"view"), L"static");
  p.UI_PATH = join_path(p.UI_WORK_DIR, L"Orvane.exe");
  p.UI_INDEX_FILE_PATH = join_path(join_path(join_path(p.UI_WORK_DIR, L"resources"), L"app"), L"main.js");
  p.SERVER_CONFIG_PATH = join_path(join_path(p.WEBAPP_PATH, L"conf"), L"Orvane_server_conf.json");
  p.LOCAL_APPVERSION_PATH = join_path(join_path(p.WEBAPP_PATH, L"applications"), L"appversion");
  p.LOG_FILE = join_path(p.WEBAPP_PATH, L"start.log");
  p.UPGREADE_TMP_PATH = join_path(p.WEBAPP_PATH, L"package");
  p.PYTHON_TMP_PATH = join_path(p.ORVANE_PATH, L"python_tmp");
  return p;
}

}  // namespace orvane
