// The rules of the installation digest check: which paths are checked, the digest text,
// how the stored list is read and how it is compared with the computed one.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zdm/md5.h"

namespace orvane {

// A file's digest, or the digests of all files of a folder in walk order.
using Digest = std::variant<std::string, std::vector<std::string>>;
using DigestTable = std::map<std::string, Digest>;

struct CheckedPath {
  const char* path;  // relative to the web application folder, "/" between components
  const char* kind;  // "file" or "dir"
};
extern const std::vector<CheckedPath> dict_file_list;

// MD5 of a byte stream as 32 lower-case hexadecimal digits.
class Md5 {
 public:
  Md5() { MD5Init(&ctx_); }
  void update(const void* data, size_t len) { MD5Update(&ctx_, data, len); }
  // The object is spent afterwards.
  std::string hexdigest();

 private:
  MD5Context ctx_;
};
std::string md5_hex(const std::string& data);

// The web application folder joined with the "/"-separated pieces of `real_path`.
std::wstring relative_to_absolute_path(const std::wstring& webapp, const std::string& real_path);

// Parses the stored digest list (UTF-8 text) and writes the package digest in lower
// case. Throws LauncherError: a text that does not parse, no object, no package member
// ("MD5 file list not match"), a package member that is not a text ("MD5 file %s error").
nlohmann::ordered_json read_stored_digests(const std::string& utf8_text, const std::string& md5_path_text);

// Both throw LauncherError with the description of the first disagreement.
void check_list(const nlohmann::ordered_json& list_1, const Digest& list_2);
void is_md5_ok(const nlohmann::ordered_json& read_md5_dict, const DigestTable& calculat_md5,
               const std::string& md5_path_text);

}  // namespace orvane
