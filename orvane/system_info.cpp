/*
 * Runs shell commands with captured output and looks up processes and listening TCP ports.
 * exec_cmd starts the command through the command interpreter with three pipes, reads standard
 * error on a second thread while reading standard output, then waits for the process and logs
 * everything before returning the output. processes_named and process_image_name read a snapshot
 * of running processes; listening_owner scans the IPv4 and then the IPv6 listener table for the
 * owner of a port. Failing system calls throw LauncherError; a command's non-zero exit code does
 * not.
 */
#include "system_info.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <tlhelp32.h>

#include <thread>
#include <vector>

#include "codepage.h"
#include "errors.h"
#include "logger.h"
#include "text.h"

namespace orvane {

namespace {
// Closes its handle when it goes out of scope, treating null and INVALID_HANDLE_VALUE as nothing
// to close.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Reads until ReadFile fails or returns no bytes; on a pipe that happens once every write end is
// closed, so the caller closes its own copies first.
std::string drain(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  return out;
}

// Falls back to cmd.exe when COMSPEC is unset or does not fit, since a return of MAX_PATH or more
// is the size needed.
std::wstring comspec() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"COMSPEC", buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return buf;
}
}  // namespace

std::string exec_cmd(const std::string& cmd) {
  // bInheritHandle TRUE makes all six pipe ends inheritable; the three parent ends are cleared
  // below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r.h, &in_w.h, &sa, 0) || !CreatePipe(&out_r.h, &out_w.h, &sa, 0) ||
      !CreatePipe(&err_r.h, &err_w.h, &sa, 0))
    throw LauncherError("cannot create pipes: " + win32_message(GetLastError()));
  // Only the child's ends are inherited.
  SetHandleInformation(in_w.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in_r.h;
  si.hStdOutput = out_w.h;
  si.hStdError = err_w.h;
  std::wstring shell = comspec();
  // The command text follows /c unquoted, so the interpreter parses it itself.
  std::wstring line = L"\"" + shell + L"\" /c " + to_wide(cmd);
  PROCESS_INFORMATION pi{};
  // The line is passed as a writable buffer because CreateProcessW may change it, and inheritance
  // is on so the child receives the ends in si.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    throw LauncherError("cannot run " + py_quote(cmd) + ": " + win32_message(GetLastError()));
  Handle process{pi.hProcess}, thread{pi.hThread};
  // The parent drops its copies of the child's ends, or the read pipes would never reach end of
  // file; closing in_w gives the child an empty standard input at once.
  CloseHandle(in_r.h);
  in_r.h = nullptr;
  CloseHandle(out_w.h);
  out_w.h = nullptr;
  CloseHandle(err_w.h);
  err_w.h = nullptr;
  CloseHandle(in_w.h);
  in_w.h = nullptr;

  std::string err_text;
  // Both pipes are drained at the same time, so a child that fills one pipe's buffer while the
  // other is being read cannot block.
  std::thread err_reader([&] { err_text = drain(err_r.h); });
  std::string out_text = drain(out_r.h);
  err_reader.join();
  // Waits for the exit only after both pipes have ended, then logs the exit code with the output.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  logger().info(fill("exec cmd: {}, stdout: {}, stderr {}, code {}",
                     {cmd, bytes_repr(out_text), bytes_repr(err_text), std::to_string(code)}));
  return out_text;
}

std::map<unsigned long, std::wstring> processes_named(const std::wstring& image_name) {
  Handle snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snap.h == INVALID_HANDLE_VALUE) throw LauncherError("cannot list processes: " + win32_message(GetLastError()));
  std::map<unsigned long, std::wstring> found;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  // Names are compared exactly, letter case included, against the image file name in the snapshot.
  for (BOOL ok = Process32FirstW(snap.h, &pe); ok; ok = Process32NextW(snap.h, &pe)) {
    if (image_name != pe.szExeFile) continue;
    Handle proc{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID)};
    if (!proc.h) {
      DWORD err = GetLastError();
      if (err == ERROR_INVALID_PARAMETER) continue;  // ended since the snapshot
      throw LauncherError("cannot open process " + std::to_string(pe.th32ProcessID) + ": " + win32_message(err));
    }
    // 32768 wide characters cover the longest extended-length path; size comes back as the
    // characters written.
    wchar_t path[32768];
    DWORD size = 32768;
    if (!QueryFullProcessImageNameW(proc.h, 0, path, &size))
      throw LauncherError("cannot read the path of process " + std::to_string(pe.th32ProcessID) + ": " +
                          win32_message(GetLastError()));
    found[pe.th32ProcessID] = std::wstring(path, size);
  }
  return found;
}

std::wstring process_image_name(unsigned long pid) {
  // Pids 0 and 4 are the idle and System processes, named here without a snapshot.
  if (pid == 0) return L"System Idle Process";
  if (pid == 4) return L"System";
  Handle snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snap.h == INVALID_HANDLE_VALUE) throw LauncherError("cannot list processes: " + win32_message(GetLastError()));
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.h, &pe); ok; ok = Process32NextW(snap.h, &pe))
    if (pe.th32ProcessID == pid) return pe.szExeFile;
  // Also thrown when the process ended between the caller learning its pid and this snapshot.
  throw LauncherError("process no longer exists (pid=" + std::to_string(pid) + ")");
}

namespace {
// Table and Row are the IPv4 or IPv6 owner-pid types, which share the member names read here.
template <class Table, class Row>
std::optional<unsigned long> scan_table(ULONG family, int port) {
  std::vector<char> buf(16384);
  // The table may grow between the size report and the read, so each retry uses the reported size
  // plus 4096 bytes, eight tries at most.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) throw LauncherError("cannot read the TCP table: " + win32_message(rc));
    const Table* table = reinterpret_cast<const Table*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const Row& row = table->table[i];
      // The port sits in network byte order in the low 16 bits; port 8000 (0x1F40) reads as 0x401F
      // on this little-endian system, and ntohs restores 8000.
      if (row.dwState == MIB_TCP_STATE_LISTEN && ntohs(static_cast<u_short>(row.dwLocalPort)) == port)
        return row.dwOwningPid;
    }
    // One successful read ends the search, found or not.
    return std::nullopt;
  }
  throw LauncherError("cannot read the TCP table: it keeps growing");
}
}  // namespace

std::optional<unsigned long> listening_owner(int port) {
  // The IPv6 table is read only when no IPv4 listener owns the port.
  if (auto pid = scan_table<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port)) return pid;
  return scan_table<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port);
}

}  // namespace orvane
