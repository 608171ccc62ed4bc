/*
 * Computes MD5 digests of the files and folders listed for the installation check and compares
 * them with the stored list. get_md5_of_file streams one file through Md5. get_md5_of_folder
 * gathers one digest per file, taking each folder's files before its subfolders. get_md5_of_list
 * resolves each listed path against WEBAPP_PATH and maps it to a digest or a digest list according
 * to its kind. run_digest_check passes the stored and the computed tables to is_md5_ok.
 */
#include "digest_check.h"

#include <windows.h>

#include "codepage.h"
#include "errors.h"
#include "files.h"
#include "launcher_state.h"
#include "message_box.h"
#include "text.h"

namespace orvane {

std::string get_md5_of_file(const std::wstring& filename) {
  std::string name = to_utf8(filename);
  // A missing path fails here too, since is_file is false for it.
  if (!is_file(filename)) throw LauncherError(fill_printf("%s is not file", {name}));
  // Write sharing lets a file that another process has open for writing still be read and hashed.
  HANDLE h = CreateFileW(filename.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw LauncherError(fill_printf("get file md5 of %s failed,reason=%s", {name, win32_message(GetLastError())}));
  Md5 md5;
  char buf[8096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      throw LauncherError(fill_printf("get file md5 of %s failed,reason=%s", {name, win32_message(err)}));
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    md5.update(buf, got);
  }
  CloseHandle(h);
  return md5.hexdigest();
}

namespace {
void walk(const std::wstring& dir, std::vector<std::string>& out) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  // Unlike an unreadable file, which throws, a folder that cannot be listed adds nothing.
  if (h == INVALID_HANDLE_VALUE) return;  // a folder that cannot be listed is skipped
  std::vector<std::wstring> files, dirs;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    // Folders that are reparse points are neither descended into nor hashed, so they add no
    // digests.
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      files.push_back(name);
    else if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))  // links are not followed
      dirs.push_back(name);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // Any file that cannot be hashed throws out of the whole walk.
  for (const auto& f : files) out.push_back(get_md5_of_file(dir + L"\\" + f));
  for (const auto& d : dirs) walk(dir + L"\\" + d, out);
}
}  // namespace

std::vector<std::string> get_md5_of_folder(const std::wstring& dir_in) {
  if (!is_dir(dir_in)) throw LauncherError(fill_printf("%s is not directory", {to_utf8(dir_in)}));
  std::vector<std::string> out;
  walk(dir_in, out);
  return out;
}

std::wstring relative_to_absolute_path(const std::string& real_path) {
  return relative_to_absolute_path(state().paths.WEBAPP_PATH, real_path);
}

DigestTable get_md5_of_list(const std::vector<CheckedPath>& dict_list) {
  DigestTable table;
  for (const auto& entry : dict_list) {
    std::wstring abs = relative_to_absolute_path(entry.path);
    // Any kind other than "file" is hashed as a folder.
    if (std::string(entry.kind) == "file")
      table[entry.path] = get_md5_of_file(abs);
    else
      table[entry.path] = get_md5_of_folder(abs);
  }
  return table;
}

void run_digest_check() {
  const std::wstring& md5_path = state().paths.MD5_PATH;
  std::string md5_path_text = to_utf8(md5_path);
  auto stored = read_stored_digests(ansi_to_utf8(read_file(md5_path)), md5_path_text);
  is_md5_ok(stored, get_md5_of_list(dict_file_list), md5_path_text);
}

int _md5_error_msg() {
  return _err_msg_window("检测到工具文件存在问题，请确认文件完整性或重新下载完整包",
                         "Detected issues with the tool file. Please confirm the file integrity or download the "
                         "complete package again.");
}

}  // namespace orvane
