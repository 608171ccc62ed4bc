// Where a path really leads: the absolute, normalised form of a Windows path, and
// whether it lies inside a folder. The update recovery copies only between paths that
// pass these checks.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The absolute form of a Windows path: "/" read as "\", a relative path taken against
// `cwd` (itself absolute), a path rooted without drive ("\x") on `cwd`'s drive or share,
// "." and empty components dropped, ".." taking away the component before it (never
// the drive or the share), no separator at the end except after a bare drive ("C:\").
// None for what is not a plain file-system path or what this rule cannot tell the
// meaning of: device and verbatim paths ("\\?\", "\\.\", "\??\"), a NUL character, a
// component made of dots and blanks only other than "." and "..", a component that
// names a legacy device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, also with
// "¹", "²" or "³" for the digit, and the consoles CONIN$ and CONOUT$; any letter
// case, any extension, dots or blanks
// after the name), even one that a later ".." takes away, a share without a name, a
// drive-relative path ("D:x") on another drive than `cwd`'s, a relative `cwd`.
std::optional<std::wstring> normalize_path(std::wstring_view path, std::wstring_view cwd);

// Whether two normalised paths name the same place (letters A to Z without regard to case).
bool same_path(std::wstring_view a, std::wstring_view b);

// Whether two paths as written name the same place once both are absolute against `cwd`
// and their separators alike: their normalised forms are the same path. A "\\?\" or
// "\\.\" before a drive or "UNC\" leads to the place that the rest names, and is read
// away first. False when either has no normalised form.
bool same_place(std::wstring_view a, std::wstring_view b, std::wstring_view cwd);

// Whether the normalised `path` lies below the normalised `folder` (not the folder
// itself); letters A to Z compare without regard to case, as the file system does.
bool is_below(std::wstring_view path, std::wstring_view folder);

}  // namespace orvane
