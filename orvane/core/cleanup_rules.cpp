#include "cleanup_rules.h"

#include <regex>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "path_confinement.h"
#include "paths.h"
#include "text.h"

namespace orvane {

std::optional<std::wstring> parameter_file_port(const std::wstring& name) {
  static const std::wregex re(L"parameters_([0-9]+)\\.py");
  std::wsmatch m;
  if (!std::regex_search(name, m, re, std::regex_constants::match_continuous)) return std::nullopt;
  return m[1].str();
}

bool cover_copy_skips(const std::wstring& name, bool is_zk_libs) {
  std::string n = to_utf8(name);
  if (!is_zk_libs && ends_with(n, ".pyc")) return true;
  return starts_with(n, ".git") || starts_with(n, ".idea");
}

bool starts_zk_libs_tree(const std::wstring& folder_name) {
  return folder_name == L"zk_libs" || folder_name == L"applications";
}

std::string render_fail_table(const FailTable& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [s, d] : table) {
    out += (first ? "" : ", ") + py_quote(to_utf8(s)) + ": " + py_quote(to_utf8(d));
    first = false;
  }
  return out + "}";
}

std::vector<FailEntry> parse_fail_list(const std::string& text, std::string& rendered) {
  if (!is_valid_utf8(text)) throw LauncherError("fail_path.json is not UTF-8 text");
  nlohmann::ordered_json table;
  try {
    table = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw LauncherError(e.what());
  }
  if (!table.is_object()) throw LauncherError("fail_path.json is not a JSON object");
  rendered = table.dump();
  std::vector<FailEntry> entries;
  for (auto it = table.begin(); it != table.end(); ++it) {
    bool text_value = it.value().is_string();
    entries.push_back({it.key(), text_value ? it.value().get<std::string>() : std::string(), text_value});
  }
  return entries;
}

std::optional<CopyPaths> confined_copy(const std::wstring& source, const std::wstring& destination,
                                       const std::wstring& staging, const std::wstring& installation,
                                       const std::wstring& cwd,
                                       const std::function<bool(const std::wstring&)>& is_folder) {
  auto src = normalize_path(source, cwd);
  auto dst = normalize_path(destination, cwd);
  auto staging_abs = normalize_path(staging, cwd);
  auto installation_abs = normalize_path(installation, cwd);
  if (!src || !dst || !staging_abs || !installation_abs) return std::nullopt;
  if (!is_below(*src, *staging_abs)) return std::nullopt;
  std::wstring target = *dst;
  if (is_folder(target)) target += (target.back() == L'\\' ? L"" : L"\\") + last_component(*src);
  if (!is_below(target, *installation_abs)) return std::nullopt;
  return CopyPaths{*src, target};
}

}  // namespace orvane
