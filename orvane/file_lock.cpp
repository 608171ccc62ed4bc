#include "file_lock.h"

#include <chrono>
#include <thread>

#include "codepage.h"
#include "errors.h"
#include "files.h"
#include "paths.h"
#include "text.h"

namespace orvane {

namespace {
// A lock file that its holder has just closed may still be there for a moment, waiting
// to be deleted; creating it then fails with "access denied". That is a held lock,
// while the same error without any file is a real failure.
bool delete_pending(const std::wstring& path, DWORD create_error) {
  if (create_error != ERROR_ACCESS_DENIED) return false;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  return GetLastError() == ERROR_ACCESS_DENIED;
}
}  // namespace

FileLock::FileLock(const std::wstring& file_name, double timeout, double delay)
    : file_name_(file_name), lockfile_(join_path(current_dir(), file_name + L".lock")), timeout_(timeout),
      delay_(delay) {}

FileLock::~FileLock() { release(); }

void FileLock::acquire() {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    fd_ = CreateFileW(lockfile_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (fd_ != INVALID_HANDLE_VALUE) {
      is_locked_ = true;
      return;
    }
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && !delete_pending(lockfile_, err))
      throw LauncherError("cannot create " + py_quote(to_utf8(lockfile_)) + ": " + win32_message(err));
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    if (waited.count() >= timeout_) throw FileLockException();
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_));
  }
}

void FileLock::release() {
  if (!is_locked_) return;
  // Closing deletes the file. Deleting it by name afterwards could remove the lock that
  // another launcher has taken in the meantime.
  CloseHandle(fd_);
  fd_ = INVALID_HANDLE_VALUE;
  is_locked_ = false;
}

}  // namespace orvane
