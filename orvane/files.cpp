#include "files.h"

#include <windows.h>

#include "errors.h"
#include "text.h"

namespace orvane {

namespace {
[[noreturn]] void fail(const char* what, const std::wstring& path) {
  DWORD err = GetLastError();
  throw LauncherError(std::string(what) + " " + py_quote(to_utf8(path)) + ": " + win32_message(err));
}
DWORD attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }
}  // namespace

std::string read_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      SetLastError(err);
      fail("cannot read", path);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

void write_file(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot open", path);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &put, nullptr) || put == 0) {
      DWORD err = GetLastError();
      CloseHandle(h);
      SetLastError(err);
      fail("cannot write", path);
    }
    done += put;
  }
  if (!CloseHandle(h)) fail("cannot close", path);
}

bool exists(const std::wstring& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }
bool is_dir(const std::wstring& path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
bool is_file(const std::wstring& path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace orvane
