#include "file_lock.h"

#include <chrono>
#include <thread>

#include "errors.h"
#include "paths.h"
#include "text.h"

namespace orvane {

namespace {
std::wstring current_dir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return dir;
}
}  // namespace

FileLock::FileLock(const std::wstring& file_name, double timeout, double delay)
    : file_name_(file_name), lockfile_(join_path(current_dir(), file_name + L".lock")), timeout_(timeout),
      delay_(delay) {}

FileLock::~FileLock() { release(); }

void FileLock::acquire() {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    fd_ = CreateFileW(lockfile_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (fd_ != INVALID_HANDLE_VALUE) {
      is_locked_ = true;
      return;
    }
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
      throw LauncherError("cannot create " + py_quote(to_utf8(lockfile_)) + ": " + win32_message(err));
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    if (waited.count() >= timeout_) throw FileLockException();
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_));
  }
}

void FileLock::release() {
  if (!is_locked_) return;
  CloseHandle(fd_);
  fd_ = INVALID_HANDLE_VALUE;
  DeleteFileW(lockfile_.c_str());
  is_locked_ = false;
}

}  // namespace orvane
