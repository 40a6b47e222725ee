/*
 * Pure string functions that parse, normalise and compare Windows paths without touching the disk.
 * The volume prefix is measured first, and the rest is cut into elements. Clean rebuilds a path
 * from those two parts; Join, Rel and IsLocal rely on its normal form. Nothing here keeps state,
 * so calls may come in any order.
 */
#include "constant/windows_path.hpp"

#include <vector>

#include "base/text.hpp"
#include "common/structure/fold.hpp"

namespace ferrox::constant::windows_path {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The elements of `path` (no volume), without empty ones.
std::vector<std::string_view> Elements(std::string_view path) {
  // The views point into the caller's text, which must outlive the returned vector.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool EqualName(std::string_view a, std::string_view b) { return common::structure::EqualFold(a, b); }

}  // namespace

size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) return 2;
  // A share: two separators, a host, a separator, a share name.
  if (path.size() < 5 || !IsSep(path[0]) || !IsSep(path[1]) || IsSep(path[2])) return 0;
  size_t host_end = 2;
  while (host_end < path.size() && !IsSep(path[host_end])) ++host_end;
  size_t share = host_end + 1;
  // An empty share name, as in "\\host\" or "\\host\\x", means there is no volume at all.
  if (share >= path.size() || IsSep(path[share])) return 0;
  size_t end = share;
  while (end < path.size() && !IsSep(path[end])) ++end;
  // For "\\host\share\x" the host ends at 6, the share name starts at 7, and the result is 12.
  return end;
}

bool IsAbs(std::string_view path) {
  size_t vol = VolumeNameLength(path);
  if (vol == 0) return false;
  // A drive gives exactly 2 and a share at least 5, so the length alone tells them apart.
  if (vol > 2) return true;  // a share
  return path.size() > 2 && IsSep(path[2]);
}

std::string Clean(std::string_view path) {
  const size_t vol_len = VolumeNameLength(path);
  std::string out(path.substr(0, vol_len));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol_len);
  const bool share = vol_len > 2;
  const bool rooted = share || (!rest.empty() && IsSep(rest[0]));
  std::vector<std::string_view> kept;
  for (std::string_view e : Elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      // A kept ".." can't be taken back, so a relative path may begin with several: "a\..\..\b"
      // drops "a", keeps the second ".." and gives "..\b", while "\a\..\..\b" gives "\b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  if (rooted) out += '\\';
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\\';
    out += kept[i];
  }
  // The dot follows any drive, so "C:" becomes "C:." and stays relative to that drive's folder.
  if (kept.empty() && !rooted) out += '.';
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // With "C:" and "x" this gives "C:x"; a separator would make it the absolute "C:\x".
    const bool bare_drive = joined.size() == 2 && VolumeNameLength(joined) == 2;
    if (!joined.empty() && !bare_drive) joined += '\\';
    joined += part;
  }
  return joined.empty() ? "" : Clean(joined);
}

std::optional<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  // Both cleaned strings stay in named locals because the element views below point into them.
  const std::string base = Clean(base_path), targ = Clean(target_path);
  const size_t base_vol = VolumeNameLength(base), targ_vol = VolumeNameLength(targ);
  if (!EqualName(std::string_view(base).substr(0, base_vol), std::string_view(targ).substr(0, targ_vol))) {
    return std::nullopt;
  }
  std::string_view base_rest = std::string_view(base).substr(base_vol);
  std::string_view targ_rest = std::string_view(targ).substr(targ_vol);
  const bool base_rooted = !base_rest.empty() && base_rest[0] == '\\';
  const bool targ_rooted = !targ_rest.empty() && targ_rest[0] == '\\';
  if (base_rooted != targ_rooted) return std::nullopt;
  std::vector<std::string_view> b = Elements(base_rest), t = Elements(targ_rest);
  // Clean writes an empty relative path as "."; counted as a name, it would add a false "..".
  if (b.size() == 1 && b[0] == ".") b.clear();
  if (t.size() == 1 && t[0] == ".") t.clear();
  size_t common = 0;
  while (common < b.size() && common < t.size() && EqualName(b[common], t[common])) ++common;
  std::vector<std::string_view> out;
  // One ".." for each base element past the common prefix, then the target's remainder: from
  // "C:\a\b" to "c:\A\d\e" gives "..\d\e".
  for (size_t i = common; i < b.size(); ++i) {
    if (b[i] == "..") return std::nullopt;  // the way back out of a ".." is unknown
    out.push_back("..");
  }
  for (size_t i = common; i < t.size(); ++i) out.push_back(t[i]);
  if (out.empty()) return std::string(".");
  std::string rel;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) rel += '\\';
    rel += out[i];
  }
  return rel;
}

bool IsReservedName(std::string_view element) {
  // Cutting at the first dot before trimming blanks reduces "nul .tar.gz" to "nul".
  std::string_view name = element.substr(0, element.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices) {
    if (EqualFoldASCII(name, device)) return true;
  }
  // COM and LPT with a digit 1-9 or a superscript one, two or three.
  if (name.size() < 4) return false;
  std::string_view stem = name.substr(0, 3);
  if (!EqualFoldASCII(stem, "COM") && !EqualFoldASCII(stem, "LPT")) return false;
  std::string_view tail = name.substr(3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // A superscript digit takes more than one byte in UTF-8, so the whole tail is compared.
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

bool IsLocal(std::string_view path) {
  if (path.empty() || IsSep(path[0]) || path.find(':') != std::string_view::npos) return false;
  // Elements are tested before cleaning, so "nul\..\x" is refused although Clean would reduce it
  // to "x".
  for (std::string_view e : Elements(path)) {
    if (IsReservedName(e)) return false;
  }
  std::string cleaned = Clean(path);
  // The separator in the prefix matters: a name such as "..x" is an ordinary element and passes.
  return !(cleaned == ".." || cleaned.starts_with("..\\"));
}

}  // namespace ferrox::constant::windows_path
