#include "files.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <optional>

#include "codepage.h"
#include "errors.h"
#include "path_confinement.h"
#include "paths.h"
#include "text.h"

namespace orvane {

namespace {
std::string describe(const char* what, const std::wstring& path, DWORD err) {
  return std::string(what) + " " + py_quote(to_utf8(path)) + ": " + win32_message(err);
}
[[noreturn]] void fail(const char* what, const std::wstring& path) {
  DWORD err = GetLastError();
  throw LauncherError(describe(what, path, err));
}
DWORD attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

struct Listed {
  std::wstring name;
  DWORD attributes;
};

std::vector<Listed> list_entries(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(join_path(dir, L"*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) fail("cannot list", dir);
  std::vector<Listed> entries;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") entries.push_back({name, fd.dwFileAttributes});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return entries;
}

// Where a handle really leads, as an ordinary path ("C:\x", "\\srv\share\x").
std::optional<std::wstring> final_path(HANDLE h) {
  std::wstring buf(1024, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + buf.substr(7);
  if (buf.rfind(L"\\\\?\\", 0) == 0) return buf.substr(4);
  return buf;
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h, other.h);
    return *this;
  }
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Opens the entry at `path` itself, not what a link in its place points to, and makes
// sure the handle is that entry: it must lead to `own_path`. A system that can only
// follow a link (Wine) gives a handle to the target instead, which is refused.
std::optional<std::string> open_own(const std::wstring& path, const std::wstring& own_path, DWORD access,
                                    Handle& entry, std::wstring& leads_to) {
  entry.h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry.h == INVALID_HANDLE_VALUE) return describe("cannot remove", path, GetLastError());
  auto final = final_path(entry.h);
  if (!final) return describe("cannot remove", path, GetLastError());
  leads_to = *final;
  if (!same_path(leads_to, own_path))
    return "cannot remove " + py_quote(to_utf8(path)) + ": it is a link to " + py_quote(to_utf8(leads_to));
  return std::nullopt;
}

// Removes one entry, `own_path` being where it lies once every folder above it is
// resolved, through a handle to the entry itself; a folder is emptied first unless it
// is a link. Records the first failure and goes on.
void remove_entry(const std::wstring& path, const std::wstring& own_path, std::optional<std::string>& first_error) {
  auto note = [&](const std::string& text) {
    if (!first_error) first_error = text;
  };
  std::wstring leads_to;
  {
    Handle inspect;
    if (auto refused = open_own(path, own_path, FILE_READ_ATTRIBUTES, inspect, leads_to)) return note(*refused);
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(inspect.h, FileAttributeTagInfo, &info, sizeof info))
      return note(describe("cannot remove", path, GetLastError()));
    bool folder = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    inspect = Handle{};
    if (folder) {
      std::vector<Listed> entries;
      try {
        entries = list_entries(path);
      } catch (const LauncherError& e) {
        note(e.what());
      }
      for (const auto& e : entries) remove_entry(join_path(path, e.name), join_path(leads_to, e.name), first_error);
    }
  }
  // Opened again for the deletion, and checked again: it is still the entry itself.
  Handle entry;
  if (auto refused = open_own(path, own_path, DELETE | FILE_READ_ATTRIBUTES, entry, leads_to)) return note(*refused);
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (!SetFileInformationByHandle(entry.h, FileDispositionInfo, &dispose, sizeof dispose))
    note(describe("cannot remove", path, GetLastError()));
}
}  // namespace

namespace {
// Opens a file that another launcher of the installation may hold for a moment: two
// starts at once both read and rewrite the user interface's port line, and the writer
// holds the file alone. A sharing violation is waited out for up to ten seconds.
HANDLE open_file(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
  const ULONGLONG deadline = GetTickCount64() + 10000;
  for (;;) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD err = GetLastError();
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) || GetTickCount64() >= deadline) {
      SetLastError(err);
      return h;
    }
    Sleep(20);
  }
}
}  // namespace

std::string read_file(const std::wstring& path) {
  HANDLE h = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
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
  // Held alone while written, so that a reader never sees it half-written.
  HANDLE h = open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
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

std::vector<std::wstring> list_names(const std::wstring& dir) {
  std::vector<std::wstring> names;
  for (const auto& e : list_entries(dir)) names.push_back(e.name);
  return names;
}

void copy_file(const std::wstring& src, const std::wstring& dst) {
  if (!CopyFileW(src.c_str(), dst.c_str(), FALSE)) {
    DWORD err = GetLastError();
    throw LauncherError("cannot copy " + py_quote(to_utf8(src)) + " to " + py_quote(to_utf8(dst)) + ": " +
                        win32_message(err));
  }
}

void make_dir(const std::wstring& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) fail("cannot create", path);
}

void make_dirs(const std::wstring& path) {
  if (is_dir(path)) return;
  std::wstring parent = folder_part(path);
  if (!parent.empty() && parent != path && !is_dir(parent)) make_dirs(parent);
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) fail("cannot create", path);
}

void delete_file(const std::wstring& path) {
  if (!DeleteFileW(path.c_str())) fail("cannot remove", path);
}

void remove_tree(const std::wstring& path) {
  // Where the entry itself lies: its folder resolved, then its name as listed there.
  WIN32_FIND_DATAW fd;
  HANDLE found = FindFirstFileW(path.c_str(), &fd);
  if (found == INVALID_HANDLE_VALUE) fail("cannot remove", path);
  FindClose(found);
  std::wstring full = absolute_path(path);
  std::wstring parent = folder_part(full);
  Handle folder;
  folder.h = CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder.h == INVALID_HANDLE_VALUE) fail("cannot remove", path);
  auto parent_final = final_path(folder.h);
  if (!parent_final) fail("cannot remove", path);
  std::optional<std::string> first_error;
  remove_entry(full, join_path(*parent_final, fd.cFileName), first_error);
  if (first_error) throw LauncherError(*first_error);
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

namespace {
struct FileIdentity {
  bool indexed = false;  // some file systems (network redirectors among them) give no index
  DWORD volume = 0, index_high = 0, index_low = 0;
  std::optional<std::wstring> final;
};

std::optional<FileIdentity> identity_of(const std::wstring& path) {
  Handle file;
  file.h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) return std::nullopt;
  FileIdentity id;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file.h, &info) && (info.nFileIndexHigh || info.nFileIndexLow)) {
    id.indexed = true;
    id.volume = info.dwVolumeSerialNumber;
    id.index_high = info.nFileIndexHigh;
    id.index_low = info.nFileIndexLow;
  } else {
    id.final = final_path(file.h);
  }
  return id;
}
}  // namespace

std::optional<bool> same_file(const std::wstring& a, const std::wstring& b) {
  auto x = identity_of(a), y = identity_of(b);
  if (!x || !y) return std::nullopt;
  if (x->indexed && y->indexed)
    return x->volume == y->volume && x->index_high == y->index_high && x->index_low == y->index_low;
  if (x->indexed != y->indexed) return false;  // file systems of different kinds
  return x->final && y->final && *x->final == *y->final;
}

std::wstring current_dir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return dir;
}

std::wstring absolute_path(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

}  // namespace orvane
