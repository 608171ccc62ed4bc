/*
 * Writes a folder tree into a zip archive on disk. zip_folder opens a FileSink on the archive path
 * and hands it to a ZipWriter. add_tree then walks the folder depth first, adding a folder entry
 * with a trailing slash for each directory and a file entry with the whole content for each file,
 * each stamped with its last-write time in DOS form. The sink is closed only after finish, so a
 * close error still counts as a failure, and any failure deletes the archive.
 */
#include "log_archive.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "codepage.h"
#include "errors.h"
#include "files.h"
#include "text.h"
#include "zip_layout.h"

namespace orvane {

namespace {
class FileSink : public ByteSink {
 public:
  explicit FileSink(const std::wstring& path) : path_(path) {
    fp_ = _wfopen(path.c_str(), L"wb");
    if (!fp_) throw LauncherError("cannot create " + py_quote(to_utf8(path)) + ": " + win32_message(GetLastError()));
  }
  ~FileSink() override {
    if (fp_) std::fclose(fp_);
  }
  void write(const std::string& bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), fp_) != bytes.size()) throw LauncherError("archive write failed");
  }
  void close() {
    int rc = std::fclose(fp_);
    fp_ = nullptr;
    if (rc != 0) throw LauncherError("archive write failed");
  }

 private:
  std::wstring path_;
  std::FILE* fp_ = nullptr;
};

// Leaves the default DosStamp when either conversion fails, for example for a time outside the DOS
// date range.
DosStamp dos_stamp(const FILETIME& ft) {
  FILETIME local;
  WORD d = 0, t = 0;
  DosStamp stamp;
  if (FileTimeToLocalFileTime(&ft, &local) && FileTimeToDosDateTime(&local, &d, &t)) {
    stamp.time = t;
    stamp.date = d;
  }
  return stamp;
}

void add_tree(ZipWriter& zip, const std::wstring& dir, const std::string& prefix) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE)
    throw LauncherError("cannot list " + py_quote(to_utf8(dir)) + ": " + win32_message(GetLastError()));
  // Entries are collected and the find handle is closed before recursing or reading, so a throw
  // from read_file or a deeper level never leaves it open.
  std::vector<WIN32_FIND_DATAW> entries;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") entries.push_back(fd);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  for (const auto& e : entries) {
    std::wstring path = dir + L"\\" + e.cFileName;
    std::string name = prefix + to_utf8(e.cFileName);
    DosStamp stamp = dos_stamp(e.ftLastWriteTime);
    if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      zip.add_folder(name + "/", stamp);
      // A reparse-point folder gets its entry but is not entered, so a loop of links cannot
      // recurse forever.
      if (!(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) add_tree(zip, path, name + "/");
    } else {
      zip.add_file(name, read_file(path), stamp);
    }
  }
}
}  // namespace

void zip_folder(const std::wstring& folder, const std::wstring& archive_path) {
  bool created = false;
  try {
    FileSink sink(archive_path);
    // Set only once the file exists, so a failure to create it never deletes a file of that name.
    created = true;
    ZipWriter zip(sink);
    add_tree(zip, folder, "");
    zip.finish();
    // Closed explicitly so that a failing final flush throws inside the try and removes the
    // archive; the destructor would ignore it.
    sink.close();
  } catch (...) {
    // A half-written archive is worse than none.
    if (created) DeleteFileW(archive_path.c_str());
    throw;
  }
}

}  // namespace orvane
