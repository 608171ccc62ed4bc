// The installation digest check: MD5 digests of a fixed set of files and folders of
// the web application compared with the digest list shipped with the installation.
#pragma once
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane {

// A file's digest, or the digests of all files of a folder in walk order.
using Digest = std::variant<std::string, std::vector<std::string>>;
using DigestTable = std::map<std::string, Digest>;

struct CheckedPath {
  const char* path;  // relative to the web application folder, "/" between components
  const char* kind;  // "file" or "dir"
};
extern const std::vector<CheckedPath> dict_file_list;

std::string get_md5_of_file(const std::wstring& filename);
std::vector<std::string> get_md5_of_folder(const std::wstring& dir_in);
std::wstring relative_to_absolute_path(const std::string& real_path);
DigestTable get_md5_of_list(const std::vector<CheckedPath>& dict_list);

// Both throw LauncherError with the description of the first disagreement.
void check_list(const nlohmann::ordered_json& list_1, const Digest& list_2);
void is_md5_ok(const nlohmann::ordered_json& read_md5_dict, const DigestTable& calculat_md5,
               const std::string& md5_path_text);

// Reads the stored list (ANSI code page), normalises the package digest, computes
// and compares. Throws LauncherError when the check fails.
void run_digest_check();

int _md5_error_msg();

}  // namespace orvane
