// Whole-file reads and writes by wide path, and file-system queries.
#pragma once
#include <string>

namespace orvane {

// Throws LauncherError with the system's description when the file cannot be read or written.
std::string read_file(const std::wstring& path);
void write_file(const std::wstring& path, const std::string& bytes);

bool is_file(const std::wstring& path);
bool is_dir(const std::wstring& path);
bool exists(const std::wstring& path);

}  // namespace orvane
