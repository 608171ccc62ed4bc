#include "path_confinement.h"

#include <vector>

namespace orvane {

namespace {
bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
wchar_t fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool has_drive(std::wstring_view p) { return p.size() >= 2 && is_letter(p[0]) && p[1] == L':'; }

// Windows trims trailing dots and blanks from names, so ". ." or "..." could mean the
// current or the parent folder; such components are refused rather than guessed.
bool only_dots_and_blanks(std::wstring_view c) {
  for (wchar_t ch : c)
    if (ch != L'.' && ch != L' ') return false;
  return true;
}

// Windows opens the legacy device names as the device in whatever folder they stand,
// with any extension, in any letter case, with dots, blanks or a colon after the name:
// "C:\app\nul.txt" is the null device, "LPT1 .log" the printer port and "conout$"
// the console. The port digits include the superscripts that Windows takes as digits there.
bool is_device_name(std::wstring_view component) {
  std::wstring_view name = component.substr(0, component.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  auto is = [&](std::wstring_view word) {  // lower-case letters, at the start of `name`
    for (size_t i = 0; i < word.size(); ++i)
      if (fold(name[i]) != word[i]) return false;
    return true;
  };
  if (name.size() == 3) return is(L"con") || is(L"prn") || is(L"aux") || is(L"nul");
  if (name.size() == 6) return is(L"conin$");
  if (name.size() == 7) return is(L"conout$");
  if (name.size() == 4 && (is(L"com") || is(L"lpt"))) {
    wchar_t digit = name[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
  }
  return false;
}

// Splits an absolute path into its root ("C:\" or "\\server\share") and the rest.
bool split_root(std::wstring_view p, std::wstring& root, std::wstring_view& rest) {
  if (has_drive(p) && p.size() >= 3 && is_sep(p[2])) {
    root = std::wstring{p[0], L':', L'\\'};
    rest = p.substr(3);
    return true;
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    size_t server_end = 2;
    while (server_end < p.size() && !is_sep(p[server_end])) ++server_end;
    size_t share_end = server_end + 1;
    while (share_end < p.size() && !is_sep(p[share_end])) ++share_end;
    if (server_end == 2 || server_end >= p.size() || share_end == server_end + 1) return false;
    std::wstring_view server = p.substr(2, server_end - 2);
    std::wstring_view share = p.substr(server_end + 1, share_end - server_end - 1);
    if (server == L"." || server == L"?") return false;  // device and verbatim paths
    root = L"\\\\" + std::wstring(server) + L"\\" + std::wstring(share);
    rest = share_end < p.size() ? p.substr(share_end + 1) : std::wstring_view{};
    return true;
  }
  return false;
}

std::optional<std::wstring> normalize_absolute(std::wstring_view p) {
  std::wstring root;
  std::wstring_view rest;
  if (!split_root(p, root, rest)) return std::nullopt;
  std::vector<std::wstring_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = start;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::wstring_view part = rest.substr(start, end - start);
    if (part.empty() || part == L".") {
      // nothing
    } else if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (only_dots_and_blanks(part) || is_device_name(part)) {
      return std::nullopt;
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::wstring out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 || out.back() != L'\\') out += L'\\';
    out += parts[i];
  }
  return out;
}
}  // namespace

std::optional<std::wstring> normalize_path(std::wstring_view path, std::wstring_view cwd) {
  if (path.find(L'\0') != std::wstring_view::npos || cwd.find(L'\0') != std::wstring_view::npos) return std::nullopt;
  // "\??\" hands the rest to the system unparsed.
  if (path.size() >= 4 && is_sep(path[0]) && path[1] == L'?' && path[2] == L'?' && is_sep(path[3]))
    return std::nullopt;
  auto base = normalize_absolute(cwd);
  if (!base) return std::nullopt;
  std::wstring joined;
  if (has_drive(path)) {
    if (path.size() >= 3 && is_sep(path[2])) {
      joined = path;
    } else {
      // "D:x" is relative to the current folder of drive D, known only for cwd's drive.
      if (!has_drive(*base) || fold((*base)[0]) != fold(path[0])) return std::nullopt;
      joined = *base + L"\\" + std::wstring(path.substr(2));
    }
  } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    joined = path;
  } else if (!path.empty() && is_sep(path[0])) {
    std::wstring root;
    std::wstring_view rest;
    split_root(*base, root, rest);
    joined = root + L"\\" + std::wstring(path);
  } else {
    joined = *base + L"\\" + std::wstring(path);
  }
  return normalize_absolute(joined);
}

bool same_path(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

namespace {
// "\\?\C:\x" and "\\.\C:\x" as "C:\x", "\\?\UNC\srv\share" as "\\srv\share"; anything else as it stands.
std::wstring without_prefix(std::wstring_view p) {
  if (p.size() < 4 || !is_sep(p[0]) || !is_sep(p[1]) || (p[2] != L'?' && p[2] != L'.') || !is_sep(p[3]))
    return std::wstring(p);
  std::wstring_view rest = p.substr(4);
  if (has_drive(rest) && rest.size() >= 3 && is_sep(rest[2])) return std::wstring(rest);
  if (rest.size() >= 4 && fold(rest[0]) == L'u' && fold(rest[1]) == L'n' && fold(rest[2]) == L'c' && is_sep(rest[3]))
    return L"\\\\" + std::wstring(rest.substr(4));
  return std::wstring(p);
}
}  // namespace

bool same_place(std::wstring_view a, std::wstring_view b, std::wstring_view cwd) {
  auto x = normalize_path(without_prefix(a), cwd), y = normalize_path(without_prefix(b), cwd);
  return x && y && same_path(*x, *y);
}

bool is_below(std::wstring_view path, std::wstring_view folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (!same_path(path.substr(0, folder.size()), folder)) return false;
  // "C:\" ends in its separator; every other folder needs one after it.
  return folder.back() == L'\\' || path[folder.size()] == L'\\';
}

}  // namespace orvane
