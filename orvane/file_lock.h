// A lock held by the existence of a file in the current working directory. The file is
// opened for deletion on close, so the system removes it when the holder's handle
// closes, also when the holder is killed: a dead launcher leaves no lock behind.
#pragma once
#include <string>

#include <windows.h>

namespace orvane {

class FileLock {
 public:
  explicit FileLock(const std::wstring& file_name, double timeout = 10, double delay = 0.05);
  ~FileLock();  // releases a lock still held
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Throws FileLockException after `timeout` seconds of finding the file present,
  // LauncherError at once for any other failure of the creation.
  void acquire();
  void release();
  bool is_locked() const { return is_locked_; }
  const std::wstring& lockfile() const { return lockfile_; }

 private:
  std::wstring file_name_;
  std::wstring lockfile_;
  double timeout_;
  double delay_;
  bool is_locked_ = false;
  HANDLE fd_ = INVALID_HANDLE_VALUE;
};

// Takes the lock for a scope unless it is already held, and releases it on leaving.
class FileLockScope {
 public:
  explicit FileLockScope(FileLock& lock) : lock_(lock) {
    if (!lock_.is_locked()) lock_.acquire();
  }
  ~FileLockScope() { lock_.release(); }
  FileLockScope(const FileLockScope&) = delete;
  FileLockScope& operator=(const FileLockScope&) = delete;

 private:
  FileLock& lock_;
};

}  // namespace orvane
