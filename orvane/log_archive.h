// Writing the log archive: everything inside a folder into a zip file.
#pragma once
#include <string>

namespace orvane {

// Archives everything inside `folder` into `archive_path` (deflate); links to folders
// get an entry but are not entered. Throws LauncherError on any failure; a partial
// archive is removed.
void zip_folder(const std::wstring& folder, const std::wstring& archive_path);

}  // namespace orvane
