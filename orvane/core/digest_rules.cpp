/*
 * Checks an installation against its stored MD5 list: read_stored_digests parses the stored JSON
 * and lower-cases the package digest, then is_md5_ok compares it member by member with a table
 * computed elsewhere, handing folder members to check_list. Md5 and md5_hex produce the lower-case
 * hex digests, relative_to_absolute_path turns a "/"-separated member name into a Windows path,
 * and str and repr render JSON values for the error messages.
 */
#include "digest_rules.h"

#include <algorithm>

#include "errors.h"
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
// The one member that read_stored_digests requires to be a text and lower-cases.
const char* PACKAGE_KEY = "nimbrel_tools/orvane.pkg";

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
    // Elements are joined by ", " inside brackets, each rendered by repr.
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
  // Numbers fall through to the JSON dump, so 3 reads 3.
  return v.dump();
}
std::string str(const Digest& d) {
  if (auto* s = std::get_if<std::string>(&d)) return *s;
  return py_list(std::get<std::vector<std::string>>(d));
}
}  // namespace

std::string Md5::hexdigest() {
  unsigned char digest[16];
  // MD5Final finishes the context, which is why the object is spent afterwards.
  MD5Final(digest, &ctx_);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // High half of the byte first: 0x3f gives "3f".
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

std::string md5_hex(const std::string& data) {
  Md5 m;
  m.update(data.data(), data.size());
  return m.hexdigest();
}

std::wstring relative_to_absolute_path(const std::wstring& webapp, const std::string& real_path) {
  std::wstring path = webapp;
  size_t start = 0;
  for (;;) {
    size_t slash = real_path.find('/', start);
    std::string piece = real_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty webapp leaves the first piece bare. With webapp "C:\app", "applications/quillet"
    // becomes "C:\app\applications\quillet".
    path = path.empty() ? to_wide(piece) : path + L"\\" + to_wide(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

nlohmann::ordered_json read_stored_digests(const std::string& text, const std::string& md5_path_text) {
  nlohmann::ordered_json stored;
  try {
    stored = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw LauncherError(e.what());
  }
  if (!stored.is_object()) throw LauncherError(fill_printf("MD5 file %s error", {md5_path_text}));
  auto pkg = stored.find(PACKAGE_KEY);
  if (pkg == stored.end()) throw LauncherError("MD5 file list not match");
  if (!pkg->is_string()) throw LauncherError(fill_printf("MD5 file %s error", {md5_path_text}));
  std::string lower = pkg->get<std::string>();
  // ASCII letters only, so a stored "AB12" becomes "ab12" and matches the lower-case hex that
  // hexdigest produces.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  *pkg = lower;
  return stored;
}

void check_list(const nlohmann::ordered_json& list_1, const Digest& list_2) {
  const auto* computed = std::get_if<std::vector<std::string>>(&list_2);
  // The stored value must be a JSON array and the computed digest a list; either mismatch is
  // reported with both sides.
  if (!list_1.is_array() || !computed)
    throw LauncherError(fill_printf("list_1=%s,or list_2=%s is not list", {str(list_1), str(list_2)}));
  // Only containment is checked: stored ["x"] against computed ["x", "y"] passes, and duplicates
  // or order do not matter.
  for (const auto& item : list_1) {
    bool found = item.is_string() &&
                 std::find(computed->begin(), computed->end(), item.get<std::string>()) != computed->end();
    if (!found) throw LauncherError(fill_printf("list_1 iten %s not in list_2=%s", {str(item), str(list_2)}));
  }
}

void is_md5_ok(const nlohmann::ordered_json& stored, const DigestTable& computed, const std::string& md5_path_text) {
  // Equal sizes plus every stored key being found means both sides hold the same set of keys, as
  // neither can repeat a key.
  if (!stored.is_object() || stored.size() != computed.size()) throw LauncherError("MD5 file list not match");
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    auto found = computed.find(it.key());
    if (found == computed.end()) throw LauncherError("MD5 file list not match");
    const auto& value = it.value();
    if (value.is_array()) {
      try {
        check_list(value, found->second);
      } catch (const LauncherError& e) {
        // Wraps check_list's reason so the message names the member that failed.
        throw LauncherError(fill_printf("Check %s MD5 failed,reason = %s", {it.key(), e.what()}));
      }
    } else if (value.is_string()) {
      const auto* digest = std::get_if<std::string>(&found->second);
      // A computed folder list against a stored text counts as a digest mismatch, not as a
      // malformed file.
      if (!digest || *digest != value.get<std::string>())
        throw LauncherError(fill_printf("Check %s MD5 failed", {it.key()}));
    } else {
      // Numbers, null, booleans and objects as values mark the stored file itself as malformed.
      throw LauncherError(fill_printf("MD5 file %s error", {md5_path_text}));
    }
  }
}

}  // namespace orvane
