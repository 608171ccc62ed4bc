// Files and folders by wide path: whole-file reads and writes, queries, listing,
// copying, and deleting a tree without entering links.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Each throws LauncherError with the system's description when it cannot do its job.
// A file that another program holds without sharing it is waited for up to ten seconds
// before reading or replacing it fails.
std::string read_file(const std::wstring& path);
// How replace_file gave a file its new content.
struct Replacement {
  // Empty when a new file took the old one's place; otherwise why that way failed and
  // the file was rewritten in place instead.
  std::string in_place_because;
  // Why the new file, made but not put in place, is still beside the file; empty when
  // it is not.
  std::string left_behind;
};

// Gives an existing file new content without ever leaving it cut short: the content is
// written to a new file beside it and flushed to stable storage; the new file gets the
// old one's attributes and access rights, and then takes its place in one rename. Where
// the new file cannot be made, or cannot be put in place once a holder has been waited
// for, the file is rewritten in place, only after it has grown to the new length, so
// that a full disk leaves it as it was. A link at `path` is followed to the file it
// names. A read-only file is refused. On any failure the old file stays as it was
// (unless a write over its old bytes fails once the room for them was made), the new
// one is removed, and the description says which step failed and names a new file
// that cannot be removed.
Replacement replace_file(const std::wstring& path, const std::string& bytes);
std::vector<std::wstring> list_names(const std::wstring& dir);
// Content and attributes (the read-only one among them) over the destination.
void copy_file(const std::wstring& src, const std::wstring& dst);
void make_dirs(const std::wstring& path);
void make_dir(const std::wstring& path);  // the parent must exist
void delete_file(const std::wstring& path);

// Deletes a file or a folder with everything in it. A link or junction, at the top or
// anywhere below, is removed itself and never entered. Goes on after a failure and
// throws the first one at the end.
void remove_tree(const std::wstring& path);

bool is_file(const std::wstring& path);
bool is_dir(const std::wstring& path);
bool exists(const std::wstring& path);
// Whether two paths lead to one and the same file, however each spells its folders
// (letter case, short names, links and junctions on the way): the same volume and file
// index, or, where the file system gives no index, the same final path. None when
// either cannot be opened.
std::optional<bool> same_file(const std::wstring& a, const std::wstring& b);

std::wstring current_dir();
// Absolute form of a path against the current working directory, as the system makes it.
std::wstring absolute_path(const std::wstring& path);

}  // namespace orvane
