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
// Two launchers of the installation started at once both read and replace the user
// interface's port line, and some other program (a virus scanner, an editor) may hold a
// file for a moment too. A file held that way is waited for until `deadline` (at least
// one try is made): `attempt` is tried again while it fails because another holds the
// file. The system refuses to rename over a file that is open at all, so for a rename an
// access denial counts too.
template <class Attempt>
bool waiting_while_held(Attempt attempt, bool renaming, ULONGLONG deadline) {
  for (;;) {
    if (attempt()) return true;
    DWORD err = GetLastError();
    bool held = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
                (renaming && err == ERROR_ACCESS_DENIED);
    if (!held || GetTickCount64() >= deadline) {
      SetLastError(err);
      return false;
    }
    Sleep(20);
  }
}
// How long a holder is waited for, from now.
ULONGLONG holder_deadline() { return GetTickCount64() + 10000; }

void write_all(HANDLE h, const std::string& bytes, const char* what, const std::wstring& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &put, nullptr)) fail(what, path);
    if (put == 0) throw LauncherError(describe(what, path, ERROR_WRITE_FAULT));
    done += put;
  }
}

bool seek_to(HANDLE h, size_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

// The attributes that a file's owner sets (a read-only file is not replaced at all); the
// others tell how the system stores the file.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                  FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;

// The access rights of an open file, where its volume keeps any; empty otherwise.
std::vector<char> access_rights(HANDLE h, const std::wstring& path) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      !(flags & FILE_PERSISTENT_ACLS))
    return {};
  std::vector<char> sd(256);
  for (;;) {
    DWORD need = 0;
    if (GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.data(), static_cast<DWORD>(sd.size()), &need))
      return sd;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= sd.size())
      fail("cannot read the access rights of", path);
    sd.resize(need);
  }
}

// Removes a new file that was not put in place; says why when it is still there. Wine
// removes a file only when its last handle closes and drops the system's refusal then (a
// folder that takes no removals), so the file's absence is what counts.
std::optional<std::string> remove_new_file(const std::wstring& path, ULONGLONG deadline) {
  if (!waiting_while_held([&] { return DeleteFileW(path.c_str()) != 0; }, false, deadline))
    return describe("cannot remove", path, GetLastError());
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    return "cannot remove " + py_quote(to_utf8(path)) + ": it is still there";
  return std::nullopt;
}

// Gives `path` its new content in the file itself, for a folder that takes no new file:
// the file grows to the new length first, with the bytes beyond the old end, so that a
// full disk fails before any old byte has changed (and the file is cut back to its old
// length); then the rest is written over the old bytes, the file is cut to its length
// and flushed. No one else may open the file meanwhile, so another launcher reads it
// whole, before or after.
void rewrite_in_place(const std::wstring& path, const std::string& bytes, ULONGLONG deadline) {
  Handle file;
  if (!waiting_while_held(
          [&] {
            file.h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            return file.h != INVALID_HANDLE_VALUE;
          },
          false, deadline))
    fail("cannot open for a rewrite in place", path);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.h, &size)) fail("cannot read the length of", path);
  const size_t old_size = static_cast<size_t>(size.QuadPart);
  if (bytes.size() > old_size) {
    try {
      if (!seek_to(file.h, old_size)) fail("cannot make room for the new content in", path);
      write_all(file.h, bytes.substr(old_size), "cannot make room for the new content in", path);
      if (!FlushFileBuffers(file.h)) fail("cannot make room for the new content in", path);
    } catch (const LauncherError& e) {
      // Cut back only when it grew: setting the length that a file has already writes a
      // byte past its end on Wine, which a full disk refuses.
      LARGE_INTEGER now;
      if (!GetFileSizeEx(file.h, &now) ||
          (static_cast<size_t>(now.QuadPart) > old_size && (!seek_to(file.h, old_size) || !SetEndOfFile(file.h))))
        throw LauncherError(std::string(e.what()) + "; " + describe("cannot give back the room taken in", path,
                                                                    GetLastError()));
      throw;
    }
  }
  if (!seek_to(file.h, 0)) fail("cannot rewrite in place", path);
  write_all(file.h, bytes.substr(0, std::min(bytes.size(), old_size)), "cannot rewrite in place", path);
  if (bytes.size() < old_size && (!seek_to(file.h, bytes.size()) || !SetEndOfFile(file.h)))
    fail("cannot shorten", path);
  if (!FlushFileBuffers(file.h)) fail("cannot flush", path);
}
}  // namespace

std::string read_file(const std::wstring& path) {
  HANDLE h = INVALID_HANDLE_VALUE;
  waiting_while_held([&] {
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h != INVALID_HANDLE_VALUE;
  }, false, holder_deadline());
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

Replacement replace_file(const std::wstring& path, const std::string& bytes) {
  // The file itself, wherever a link at its name leads, with its attributes and rights.
  // Asking for them shares nothing, so a file held by another is opened all the same.
  Handle old;
  old.h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (old.h == INVALID_HANDLE_VALUE) fail("cannot open", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(old.h, &info)) fail("cannot read the attributes of", path);
  // The system's replace refuses a read-only file as well; no waiting makes it writable.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    throw LauncherError("cannot replace " + py_quote(to_utf8(path)) + ": it is read-only");
  const std::wstring target = final_path(old.h).value_or(path);
  const std::vector<char> rights = access_rights(old.h, path);
  old = Handle{};

  // Beside it, so that the rename stays on its volume; a name that no other launcher uses.
  Replacement how;
  std::wstring fresh_path;
  Handle fresh;
  for (unsigned n = 0; fresh.h == INVALID_HANDLE_VALUE && how.in_place_because.empty(); ++n) {
    fresh_path = join_path(folder_part(target), last_component(target) + L"." +
                                                    std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                    std::to_wstring(n) + L".tmp");
    fresh.h = CreateFileW(fresh_path.c_str(), GENERIC_WRITE | WRITE_DAC | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (fresh.h == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_FILE_EXISTS || n == 99))
      how.in_place_because = describe("cannot create the new file", fresh_path, GetLastError());
  }
  // A holder of the file is waited for once, whichever way the file is written.
  const ULONGLONG deadline = holder_deadline();
  if (fresh.h != INVALID_HANDLE_VALUE) {
    try {
      write_all(fresh.h, bytes, "cannot write the new file", fresh_path);
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = (info.dwFileAttributes & KEPT_ATTRIBUTES) ? info.dwFileAttributes & KEPT_ATTRIBUTES
                                                                      : FILE_ATTRIBUTE_NORMAL;
      if (!SetFileInformationByHandle(fresh.h, FileBasicInfo, &basic, sizeof basic))
        fail("cannot give the old file's attributes to the new file", fresh_path);
      if (!rights.empty() &&
          !SetKernelObjectSecurity(fresh.h, DACL_SECURITY_INFORMATION, const_cast<char*>(rights.data())))
        fail("cannot give the old file's access rights to the new file", fresh_path);
      if (!FlushFileBuffers(fresh.h)) fail("cannot flush the new file", fresh_path);
      HANDLE written = std::exchange(fresh.h, INVALID_HANDLE_VALUE);
      if (!CloseHandle(written)) fail("cannot close the new file", fresh_path);
    } catch (const LauncherError& e) {
      fresh = Handle{};
      if (auto kept = remove_new_file(fresh_path, deadline)) throw LauncherError(std::string(e.what()) + "; " + *kept);
      throw;
    } catch (...) {
      fresh = Handle{};
      DeleteFileW(fresh_path.c_str());
      throw;
    }
    // One rename puts it in place: a reader finds the old content or the new, whole.
    if (waiting_while_held(
            [&] {
              return MoveFileExW(fresh_path.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            },
            true, deadline))
      return how;
    DWORD err = GetLastError();
    how.in_place_because = "cannot put the new file " + py_quote(to_utf8(fresh_path)) + " in place of " +
                           py_quote(to_utf8(target)) + ": " + win32_message(err);
    how.left_behind = remove_new_file(fresh_path, deadline).value_or("");
  }
  // A folder whose rights let the file be written but take no new file, or no rename or
  // removal in it, still gets the new content.
  try {
    rewrite_in_place(target, bytes, deadline);
  } catch (const LauncherError& e) {
    std::string text = how.in_place_because + "; " + e.what();
    if (!how.left_behind.empty()) text += "; " + how.left_behind;
    throw LauncherError(text);
  }
  return how;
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
