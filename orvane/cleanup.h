// Tidying the installation at start: leftover folders, the update recovery, the
// server's parameter files of other ports, and the log backup.
#pragma once
#include <string>

#include "cleanup_rules.h"

namespace orvane {

void _del_temp_file();
void _del_dll_file();
void _copy_new_file();
// Mirrors the new web application tree from the staging folder onto the web
// application. False when something was not copied and the staging folder must stay
// for another try; true also when there was no tree to mirror.
bool _retry_copy();
FailTable& _cover_copy(const std::wstring& src_path, const std::wstring& dest_path, bool is_zk_libs,
                       FailTable& fail_json);
void _del_old_post_files();
void bak_logs();

}  // namespace orvane
