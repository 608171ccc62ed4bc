#include "digest_check.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "errors.h"
#include "files.h"
#include "launcher_state.h"
#include "md5.h"
#include "message_box.h"
#include "text.h"

namespace orvane {

const std::vector<CheckedPath> dict_file_list = {
    {"zk_libs", "dir"},
    {"applications/quillet", "dir"},
    {"applications/inspection", "dir"},
    {"applications/manager", "dir"},
    {"nimbrel_tools/orvane.pkg", "file"},
};

namespace {
const char* PACKAGE_KEY = "nimbrel_tools/orvane.pkg";


std::string printf_like(std::string pattern, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string repr(const nlohmann::ordered_json& v);
// How a value reads inside a message: texts bare, lists with quoted elements.
std::string str(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}
std::string repr(const nlohmann::ordered_json& v) {
  if (v.is_string()) return py_quote(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + repr(v[i]);
    return out + "]";
  }
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it, first = false)
      out += (first ? "" : ", ") + py_quote(it.key()) + ": " + repr(it.value());
    return out + "}";
  }
  return v.dump();
}
std::string str(const Digest& d) {
  if (auto* s = std::get_if<std::string>(&d)) return *s;
  return py_list(std::get<std::vector<std::string>>(d));
}
}  // namespace

std::string get_md5_of_file(const std::wstring& filename) {
  std::string name = to_utf8(filename);
  if (!is_file(filename)) throw LauncherError(printf_like("%s is not file", {name}));
  HANDLE h = CreateFileW(filename.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw LauncherError(printf_like("get file md5 of %s failed,reason=%s", {name, win32_message(GetLastError())}));
  Md5 md5;
  char buf[8096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      throw LauncherError(printf_like("get file md5 of %s failed,reason=%s", {name, win32_message(err)}));
    }
    if (got == 0) break;
    md5.update(buf, got);
  }
  CloseHandle(h);
  return md5.hexdigest();
}

namespace {
void walk(const std::wstring& dir, std::vector<std::string>& out) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;  // a folder that cannot be listed is skipped
  std::vector<std::wstring> files, dirs;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? dirs : files).push_back(name);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  for (const auto& f : files) out.push_back(get_md5_of_file(dir + L"\\" + f));
  for (const auto& d : dirs) {
    std::wstring sub = dir + L"\\" + d;
    DWORD a = GetFileAttributesW(sub.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) continue;  // links are not followed
    walk(sub, out);
  }
}
}  // namespace

std::vector<std::string> get_md5_of_folder(const std::wstring& dir_in) {
  if (!is_dir(dir_in)) throw LauncherError(printf_like("%s is not directory", {to_utf8(dir_in)}));
  std::vector<std::string> out;
  walk(dir_in, out);
  return out;
}

std::wstring relative_to_absolute_path(const std::string& real_path) {
  std::wstring path = state().paths.WEBAPP_PATH;
  size_t start = 0;
  for (;;) {
    size_t slash = real_path.find('/', start);
    std::string piece = real_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    path = path.empty() ? to_wide(piece) : path + L"\\" + to_wide(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

DigestTable get_md5_of_list(const std::vector<CheckedPath>& dict_list) {
  DigestTable table;
  for (const auto& entry : dict_list) {
    std::wstring abs = relative_to_absolute_path(entry.path);
    if (std::string(entry.kind) == "file")
      table[entry.path] = get_md5_of_file(abs);
    else
      table[entry.path] = get_md5_of_folder(abs);
  }
  return table;
}

void check_list(const nlohmann::ordered_json& list_1, const Digest& list_2) {
  const auto* computed = std::get_if<std::vector<std::string>>(&list_2);
  if (!list_1.is_array() || !computed)
    throw LauncherError(printf_like("list_1=%s,or list_2=%s is not list", {str(list_1), str(list_2)}));
  for (const auto& item : list_1) {
    bool found = item.is_string() &&
                 std::find(computed->begin(), computed->end(), item.get<std::string>()) != computed->end();
    if (!found) throw LauncherError(printf_like("list_1 iten %s not in list_2=%s", {str(item), str(list_2)}));
  }
}

void is_md5_ok(const nlohmann::ordered_json& stored, const DigestTable& computed, const std::string& md5_path_text) {
  if (!stored.is_object() || stored.size() != computed.size()) throw LauncherError("MD5 file list not match");
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    auto found = computed.find(it.key());
    if (found == computed.end()) throw LauncherError("MD5 file list not match");
    const auto& value = it.value();
    if (value.is_array()) {
      try {
        check_list(value, found->second);
      } catch (const LauncherError& e) {
        throw LauncherError(printf_like("Check %s MD5 failed,reason = %s", {it.key(), e.what()}));
      }
    } else if (value.is_string()) {
      const auto* digest = std::get_if<std::string>(&found->second);
      if (!digest || *digest != value.get<std::string>())
        throw LauncherError(printf_like("Check %s MD5 failed", {it.key()}));
    } else {
      throw LauncherError(printf_like("MD5 file %s error", {md5_path_text}));
    }
  }
}

void run_digest_check() {
  const std::wstring& md5_path = state().paths.MD5_PATH;
  std::string text = ansi_to_utf8(read_file(md5_path));
  nlohmann::ordered_json stored;
  try {
    stored = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw LauncherError(e.what());
  }
  if (!stored.is_object()) throw LauncherError(printf_like("MD5 file %s error", {to_utf8(md5_path)}));
  auto pkg = stored.find(PACKAGE_KEY);
  if (pkg == stored.end()) throw LauncherError("MD5 file list not match");
  if (!pkg->is_string()) throw LauncherError(printf_like("MD5 file %s error", {to_utf8(md5_path)}));
  std::string lower = pkg->get<std::string>();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  *pkg = lower;
  DigestTable computed = get_md5_of_list(dict_file_list);
  is_md5_ok(stored, computed, to_utf8(md5_path));
}

int _md5_error_msg() {
  return _err_msg_window("检测到工具文件存在问题，请确认文件完整性或重新下载完整包",
                         "Detected issues with the tool file. Please confirm the file integrity or download the "
                         "complete package again.");
}

}  // namespace orvane
