#include "cleanup.h"

#include <windows.h>

#include <exception>
#include <filesystem>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "digest_check.h"
#include "errors.h"
#include "files.h"
#include "launcher_state.h"
#include "logger.h"
#include "paths.h"
#include "text.h"
#include "zip_writer.h"

namespace orvane {

namespace fs = std::filesystem;

std::optional<std::wstring> parameter_file_port(const std::wstring& name) {
  static const std::wregex re(L"parameters_([0-9]+)\\.py");
  std::wsmatch m;
  if (!std::regex_search(name, m, re, std::regex_constants::match_continuous)) return std::nullopt;
  return m[1].str();
}

namespace {
std::string u8(const std::wstring& w) { return to_utf8(w); }

void remove_tree(const std::wstring& path) {
  std::error_code ec;
  fs::remove_all(fs::path(path), ec);
  if (ec) throw LauncherError(ec.message());
}

std::vector<std::wstring> list_names(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(join_path(dir, L"*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    throw LauncherError("cannot list " + py_quote(u8(dir)) + ": " + win32_message(err));
  }
  std::vector<std::wstring> names;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

// Copies content and attributes (the read-only one among them) over the destination.
void copy_file(const std::wstring& src, const std::wstring& dst) {
  if (!CopyFileW(src.c_str(), dst.c_str(), FALSE))
    throw LauncherError("cannot copy " + py_quote(u8(src)) + " to " + py_quote(u8(dst)) + ": " +
                        win32_message(GetLastError()));
}

std::wstring base_name(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

void make_dirs(const std::wstring& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path), ec);
  if (ec) throw LauncherError("cannot create " + py_quote(u8(path)) + ": " + ec.message());
}
}  // namespace

void _del_temp_file() {
  const std::wstring& tmp = state().paths.PYTHON_TMP_PATH;
  if (!is_dir(tmp)) return;
  try {
    remove_tree(tmp);
  } catch (const std::exception&) {
    std::string msg = "Failed to delete directory:" + u8(tmp);
    logger().error(msg);
    print_line(msg);
  }
}

void _del_dll_file() {
  std::wstring dll = join_path(state().paths.WEBAPP_PATH, L"_pytransform.dll");
  if (!exists(dll)) return;
  if (!DeleteFileW(dll.c_str())) logger().error("Failed to delete file:" + u8(dll));
}

void _copy_new_file() {
  const std::wstring& staging = state().paths.UPGREADE_TMP_PATH;
  if (!is_dir(staging)) return;
  try {
    std::wstring fail_path = join_path(staging, L"fail_path.json");
    if (exists(fail_path)) {
      logger().info("start move upgrade files");
      std::string text = read_file(fail_path);
      if (!is_valid_utf8(text)) throw LauncherError("fail_path.json is not UTF-8 text");
      nlohmann::ordered_json table;
      try {
        table = nlohmann::ordered_json::parse(text);
      } catch (const nlohmann::json::exception& e) {
        throw LauncherError(e.what());
      }
      if (!table.is_object()) throw LauncherError("fail_path.json is not a JSON object");
      logger().info("all file json");
      logger().info(table.dump());
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (!it.value().is_string()) throw LauncherError("destination of " + py_quote(it.key()) + " is not a path");
        std::wstring src = to_wide(it.key());
        std::wstring dst = to_wide(it.value().get<std::string>());
        logger().info("copy");
        logger().info(it.key());
        logger().info(it.value().get<std::string>());
        if (is_dir(dst)) dst = join_path(dst, base_name(src));
        copy_file(src, dst);
        logger().info("copy done!");
      }
      logger().info("move upgrade path all file copy done!!!!!");
      _retry_copy();
    }
    remove_tree(staging);
  } catch (const std::exception& e) {
    std::string msg = "Failed to delete directory:" + u8(staging) + ", detail " + e.what();
    logger().error(msg);
    print_line(msg);
  }
}

void _retry_copy() {
  const std::wstring& webapp = state().paths.WEBAPP_PATH;
  std::wstring source = join_path(join_path(join_path(webapp, L"package"), L"Orvane"), L"webapp");
  logger().info(fill("retry copy upgrade files from {} to {}", {u8(source), u8(webapp)}));
  try {
    FailTable fail_json;
    _cover_copy(source, webapp, false, fail_json);
    std::string rendered = "{";
    bool first = true;
    for (const auto& [s, d] : fail_json) {
      rendered += (first ? "" : ", ") + py_quote(u8(s)) + ": " + py_quote(u8(d));
      first = false;
    }
    rendered += "}";
    logger().info("upgrade _retry_copy cover_copy fail_json: " + rendered);
  } catch (const std::exception& e) {
    logger().info(std::string("Upgrade _retry_copy copy webapp file error: ") + e.what());
    _md5_error_msg();
  }
}

FailTable& _cover_copy(const std::wstring& src_path, const std::wstring& dest_path, bool is_zk_libs,
                       FailTable& fail_json) {
  if (!is_dir(dest_path)) {
    if (!CreateDirectoryW(dest_path.c_str(), nullptr))
      throw LauncherError("cannot create " + py_quote(u8(dest_path)) + ": " + win32_message(GetLastError()));
  }
  std::wstring last = base_name(src_path);
  if (last == L"zk_libs" || last == L"applications") is_zk_libs = true;
  for (const auto& name : list_names(src_path)) {
    std::string n = u8(name);
    if (!is_zk_libs && ends_with(n, ".pyc")) continue;
    if (starts_with(n, ".git") || starts_with(n, ".idea")) continue;
    std::wstring src = join_path(src_path, name);
    std::wstring dst = join_path(dest_path, name);
    if (is_file(src)) {
      logger().info(fill("retry copy cover old file is {}, new file is {}", {u8(src), u8(dst)}));
      try {
        copy_file(src, dst);
      } catch (const std::exception& e) {
        fail_json[src] = dst;
        logger().error("copy [" + u8(src) + "] to [" + u8(dst) + "] detail: " + e.what());
      }
    } else {
      if (!is_dir(dst)) make_dirs(dst);
      _cover_copy(src, dst, is_zk_libs, fail_json);
    }
  }
  return fail_json;
}

void _del_old_post_files() {
  const std::wstring& webapp = state().paths.WEBAPP_PATH;
  std::wstring port = std::to_wstring(state().WEB2PY_PORT);
  for (const auto& name : list_names(webapp)) {
    auto digits = parameter_file_port(name);
    if (!digits || *digits == port) continue;
    std::wstring path = join_path(webapp, name);
    if (!DeleteFileW(path.c_str())) {
      std::string msg = "rm file error, detail: " + py_quote(u8(path)) + ": " + win32_message(GetLastError());
      logger().error(msg);
      print_line(msg);
    }
  }
}

void bak_logs() {
  const Paths& p = state().paths;
  if (!is_dir(p.LOG_PATH)) return;
  std::wstring archive = p.LOG_ZIP_PATH + L".zip";
  // A failure to remove the old archive is passed on.
  if (exists(archive) && !DeleteFileW(archive.c_str()))
    throw LauncherError("cannot remove " + py_quote(u8(archive)) + ": " + win32_message(GetLastError()));
  std::string msg = "zip logs file " + u8(p.LOG_PATH) + " error!";
  try {
    zip_folder(p.LOG_PATH, archive);
  } catch (const std::exception&) {
    logger().error(msg);
    print_line(msg);
    return;
  }
  try {
    remove_tree(p.LOG_PATH);
  } catch (const std::exception&) {
    logger().error(msg);
    print_line(msg);
  }
}

}  // namespace orvane
