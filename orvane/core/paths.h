// The launcher's fixed paths, computed once at start from its own path as invoked.
#pragma once
#include <string>

namespace orvane {

// Joins two Windows path components with a backslash (none after an empty head,
// a trailing separator or a bare drive).
std::wstring join_path(const std::wstring& head, const std::wstring& tail);
// The folder part of a path as invoked: "" for a bare name, "C:\" for "C:\x.exe".
std::wstring folder_part(const std::wstring& path);
// The last component of a path: what follows its last separator.
std::wstring last_component(const std::wstring& path);

struct Paths {
  std::wstring ORVANE_PATH;
  std::wstring WEBAPP_PATH;
  std::wstring WEB2PY_EXE_PATH;
  std::wstring PID_PATH;
  std::wstring LOG_PATH;
  std::wstring LOG_ZIP_PATH;
  std::wstring MD5_PATH;
  std::wstring UI_WORK_DIR;
  std::wstring UI_PATH;
  std::wstring UI_INDEX_FILE_PATH;
  std::wstring SERVER_CONFIG_PATH;
  std::wstring LOCAL_APPVERSION_PATH;
  std::wstring LOG_FILE;
  std::wstring UPGREADE_TMP_PATH;  // the staging folder, inside WEBAPP_PATH
  std::wstring PYTHON_TMP_PATH;
};

Paths make_paths(const std::wstring& launcher_path);

inline constexpr const char* SERVER_BIND_IP = "0.0.0.0";
inline constexpr const wchar_t* LOCK_FILE = L"Orvane";

}  // namespace orvane
