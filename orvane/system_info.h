// What the launcher reads of the system directly: the process list and the TCP table.
#pragma once
#include <map>
#include <optional>
#include <string>

namespace orvane {

// Runs a command line through the command shell with a hidden window, captures its
// standard output and error, waits for it and logs what happened. Throws
// LauncherError when the command cannot be started.
std::string exec_cmd(const std::string& cmd);

// Process id -> executable path of the processes with this image name.
std::map<unsigned long, std::wstring> processes_named(const std::wstring& image_name);
// Image name of a process id ("System Idle Process" for 0, "System" for 4);
// throws LauncherError when no such process exists.
std::wstring process_image_name(unsigned long pid);

// Owner process id of the first listening TCP socket (IPv4, then IPv6) on the port.
std::optional<unsigned long> listening_owner(int port);

}  // namespace orvane
