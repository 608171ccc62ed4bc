// Rules of the clean-ups at start: which per-port parameter files belong to another
// port, what the update mirror leaves out, the list of failed update copies and where
// those copies may read and write.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The port digits of a per-port parameter file ("parameters_8000.py", also with
// more after ".py"); none when the name does not begin that way.
std::optional<std::wstring> parameter_file_port(const std::wstring& name);

// Whether the update mirror leaves out an entry of this name: ".pyc" files outside the
// "zk_libs" and "applications" trees, and anything whose name begins with ".git" or ".idea".
bool cover_copy_skips(const std::wstring& name, bool is_zk_libs);
// Whether a folder of this name starts a tree whose ".pyc" files are copied.
bool starts_zk_libs_tree(const std::wstring& folder_name);

using FailTable = std::map<std::wstring, std::wstring>;  // source -> destination
std::string render_fail_table(const FailTable& table);

// One member of "fail_path.json": a copy the updater could not make. Its texts are
// views into the FailList that holds it.
struct FailEntry {
  std::string_view source;       // UTF-8
  std::string_view destination;  // UTF-8; empty when `destination_is_text` is false
  bool destination_is_text;
};
// "fail_path.json" as read: each source once, in the order the sources first appear,
// with the value given last, and the object as the log shows it.
struct FailList {
  std::vector<FailEntry> entries;
  std::string rendered;
  std::unique_ptr<const std::string> texts;  // what the entries' views point into
};
// Parses "fail_path.json" (UTF-8 text), which must be a JSON object with nothing
// but white space around it; throws
// LauncherError otherwise. Time and memory grow linearly with the text, however many
// members or however deep it nests.
FailList parse_fail_list(const std::string& text);

// The paths a recovery copy may use: the source, normalised, below the update staging
// folder, and the file it writes, normalised, below the installation folder. A
// destination that is a folder (as `is_folder` tells) receives the file under its own
// name. None when either lies elsewhere or cannot be told; relative paths are taken
// against `cwd`.
struct CopyPaths {
  std::wstring source;
  std::wstring destination;
};
std::optional<CopyPaths> confined_copy(const std::wstring& source, const std::wstring& destination,
                                       const std::wstring& staging, const std::wstring& installation,
                                       const std::wstring& cwd,
                                       const std::function<bool(const std::wstring&)>& is_folder);

}  // namespace orvane
