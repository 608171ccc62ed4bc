// The installation digest check: MD5 digests of a fixed set of files and folders of
// the web application compared with the digest list shipped with the installation.
#pragma once
#include <string>
#include <vector>

#include "digest_rules.h"

namespace orvane {

std::string get_md5_of_file(const std::wstring& filename);
std::vector<std::string> get_md5_of_folder(const std::wstring& dir_in);
std::wstring relative_to_absolute_path(const std::string& real_path);
DigestTable get_md5_of_list(const std::vector<CheckedPath>& dict_list);

// Reads the stored list (ANSI code page), normalises the package digest, computes
// and compares. Throws LauncherError when the check fails.
void run_digest_check();

int _md5_error_msg();

}  // namespace orvane
