// Windows path rules, lexically (no file system access): "\" and "/" both separate, a path may
// start with a volume (a drive "C:" or a share "\\host\share"), names compare without letter case,
// and some names are devices in every folder. Plain code, so that every system can test it; the
// Windows build's path rules (path_rules_windows.cpp) are these.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ferrox::constant::windows_path {

// The length of the volume at the start of `path`: 2 for "C:", the length of "\\host\share" for a
// share (either separator), 0 when there is none.
size_t VolumeNameLength(std::string_view path);

// True for a drive followed by a separator ("C:\x", "c:/x") and for a share.
bool IsAbs(std::string_view path);

// The shortest equivalent path: separators become "\", runs of them one, "." elements go, ".."
// takes back the element before it (and is dropped at a root); the volume stays as written; an
// empty result is ".".
std::string Clean(std::string_view path);

// The non-empty parts joined with "\" and cleaned ("" when every part is empty). A bare drive
// ("C:") is joined without a separator, so that it stays relative to that drive's folder.
std::string Join(std::initializer_list<std::string_view> parts);

// The relative path from `base` to `target`, both cleaned first, comparing volumes and names
// without letter case; nullopt when one is absolute and the other not, they lie on different
// volumes, or `base` climbs out with "..".
std::optional<std::string> Rel(std::string_view base, std::string_view target);

// True when `path` stays below the folder it is taken from: not empty, no leading separator, no
// ":", no reserved device name in any element, and neither ".." nor starting with "..\" once
// cleaned.
bool IsLocal(std::string_view path);

// True when the element names a device in every folder (NUL, CON, PRN, AUX, COM1-9, LPT1-9,
// CONIN$, CONOUT$), whatever its case, extension or trailing blanks ("nul.txt", "Com1 ").
bool IsReservedName(std::string_view element);

}  // namespace ferrox::constant::windows_path
