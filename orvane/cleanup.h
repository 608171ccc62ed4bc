// Tidying the installation at start: leftover folders, the update recovery, the
// server's parameter files of other ports, and the log backup.
#pragma once
#include <map>
#include <optional>
#include <string>

namespace orvane {

// The port digits of a per-port parameter file ("parameters_8000.py", also with
// more after ".py"); none when the name does not begin that way.
std::optional<std::wstring> parameter_file_port(const std::wstring& name);

using FailTable = std::map<std::wstring, std::wstring>;  // source -> destination

void _del_temp_file();
void _del_dll_file();
void _copy_new_file();
void _retry_copy();
FailTable& _cover_copy(const std::wstring& src_path, const std::wstring& dest_path, bool is_zk_libs,
                       FailTable& fail_json);
void _del_old_post_files();
void bak_logs();

}  // namespace orvane
