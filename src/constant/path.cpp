/*
 * Picks the home directory, resolves and checks paths against it, and finds the geo database files
 * in it. Paths from users go through path_rules, names of the engine's own through JoinPath().
 * IsSafePath() chains Resolve(), SafePaths(), Rel() and IsLocal(), all working on the path text
 * alone. Methods take a copy of the home directory under mu_ and release the lock before using it,
 * so a later SetHomeDir() does not disturb a call under way.
 */
#include "constant/path.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/os.hpp"
#include "base/text.hpp"
#include "common/structure/fold.hpp"
#include "common/utils/hash.hpp"
#include "constant/path_rules.hpp"

namespace ferrox::constant {

namespace {

constexpr std::string_view kNotSafePathFormat =
    "path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}";

// Guards the three names below. They belong to the process, not to one Path object, so mu_ cannot
// protect them.
std::mutex g_names_mu;
std::string g_geoip_name = "GeoIP.dat";
std::string g_geosite_name = "GeoSite.dat";
std::string g_asn_name = "ASN.mmdb";

// Paths are UTF-8 text here; the file system library takes and gives them in the system's own
// form (UTF-16 on Windows, where the narrow calls would read them in the ANSI code page).
std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// An unset variable gives nullopt and one set to nothing gives "", a difference the constructor
// relies on for XDG_CONFIG_HOME.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

PathEnvironment PathEnvironment::FromProcess() {
  PathEnvironment env;
  env.home = os::UserHomeDir();
  std::error_code ec;
  // The error_code form keeps start-up going when the working directory no longer exists;
  // working_dir then stays empty.
  if (auto cwd = std::filesystem::current_path(ec); !ec) env.working_dir = Utf8(cwd);
  env.xdg_config_home = Env("XDG_CONFIG_HOME");
  env.skip_safe_path_check = Env("SKIP_SAFE_PATH_CHECK");
  env.safe_paths = Env("SAFE_PATHS");
  return env;
}

Path::Path(const PathEnvironment& env) {
  std::string base = env.home.empty() ? env.working_dir : env.home;
  home_dir_ = JoinPath({base, ".config", "ferrox"});
  std::error_code ec;
  const bool present = std::filesystem::exists(FsPath(home_dir_), ec);
  // A missing default directory counts like one that cannot be examined. If XDG_CONFIG_HOME is set
  // but empty, JoinPath() skips it and the home becomes the relative path "ferrox".
  if ((!present || ec) && env.xdg_config_home.has_value()) {
    home_dir_ = JoinPath({*env.xdg_config_home, "ferrox"});
  }
  // This flag and safe_paths_ are set only here, which is why they are read without mu_.
  allow_unsafe_path_ = IsTrueWord(env.skip_safe_path_check.value_or(""));
  safe_paths_ = SplitSafePaths(env.safe_paths.value_or(""));
}

std::string Path::HomeDir() const {
  std::lock_guard lock(mu_);
  return home_dir_;
}

void Path::SetHomeDir(std::string dir) {
  std::lock_guard lock(mu_);
  home_dir_ = std::move(dir);
}

std::string Path::Resolve(std::string_view p) const {
  if (path_rules::IsAbs(p)) return std::string(p);
  return path_rules::Join({HomeDir(), p});
}

bool Path::IsSafePath(std::string_view p) const {
  if (allow_unsafe_path_) return true;
  std::string resolved = Resolve(p);
  for (const std::string& base : SafePaths()) {
    // With the base /home/u/.config/ferrox, "sub/a.yaml" gives the relative path "sub/a.yaml" and
    // passes, while "../a.yaml" gives "../a.yaml" and is refused. The base itself gives "." and
    // passes.
    auto rel = path_rules::Rel(base, resolved);
    if (rel && path_rules::IsLocal(*rel)) return true;
  }
  return false;
}

std::vector<std::string> Path::SafePaths() const {
  std::vector<std::string> out;
  out.push_back(HomeDir());
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

Error Path::ErrNotSafePath(std::string_view p) const {
  NotSafePath payload{std::string(p), SafePaths()};
  std::string text = fmt::format(fmt::runtime(kNotSafePathFormat), p, FormatList(payload.SafePaths));
  // The text is formatted before the payload is moved away, and both use the same directory list
  // even if the home changes meanwhile.
  return Error::New(std::move(text)).WithPayload(std::move(payload));
}

std::string Path::GetPathByHash(std::string_view prefix, std::string_view data) const {
  return path_rules::Join({HomeDir(), prefix, common::utils::MakeHash(data).String()});
}

std::string Path::GetAssetLocation(std::string_view file) const { return JoinPath({HomeDir(), file}); }

std::string Path::Cache() const { return JoinPath({HomeDir(), "cache.db"}); }

std::string Path::FindDatabase(std::initializer_list<std::string_view> candidates, std::string* record,
                               std::string_view default_name) const {
  std::string home = HomeDir();
  std::error_code ec;
  std::filesystem::directory_iterator dir(FsPath(home.empty() ? "." : home), ec);
  // A directory that cannot be opened gives "", unlike one without a match, which gives the
  // default name under the home.
  if (ec) return "";
  std::vector<std::string> names;
  for (const auto& entry : dir) {
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec)) continue;
    names.push_back(Utf8(entry.path().filename()));
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The first matching
  // file in byte order wins, not the first candidate: "GeoIP.db" beats "country.mmdb" because
  // upper case sorts first.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    for (std::string_view c : candidates) {
      if (common::structure::EqualFold(name, c)) {
        if (record != nullptr) {
          std::lock_guard lock(g_names_mu);
          *record = name;
        }
        return JoinPath({home, name});
      }
    }
  }
  return JoinPath({home, default_name});
}

std::string Path::MMDB() const { return FindDatabase({"Country.mmdb", "geoip.db", "geoip.zunadb"}, nullptr, "geoip.zunadb"); }
// ASNName() locks and releases g_names_mu while the arguments are evaluated, before FindDatabase()
// may lock it again. The fallback is thus the name last found.
std::string Path::ASN() const { return FindDatabase({"ASN.mmdb"}, &g_asn_name, ASNName()); }
std::string Path::GeoIP() const { return FindDatabase({"GeoIP.dat"}, &g_geoip_name, "GeoIP.dat"); }
std::string Path::GeoSite() const { return FindDatabase({"GeoSite.dat"}, &g_geosite_name, "GeoSite.dat"); }

Path& path() {
  static Path instance(PathEnvironment::FromProcess());
  return instance;
}

std::string GeoIPName() {
  std::lock_guard lock(g_names_mu);
  return g_geoip_name;
}
std::string GeoSiteName() {
  std::lock_guard lock(g_names_mu);
  return g_geosite_name;
}
std::string ASNName() {
  std::lock_guard lock(g_names_mu);
  return g_asn_name;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it, so "/a/b/../c" becomes "/a/c". At the root it is
      // dropped ("/../a" is "/a"); a relative path keeps its leading "..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    // A later part with a leading "/" does not restart the path: "/h" and "/etc" give "/h/etc".
    joined += part;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::optional<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  if (targ == base) return std::string(".");
  // An empty base shares no element with the target, so the whole target is returned.
  if (base == ".") base.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = !targ.empty() && targ[0] == '/';
  if (base_rooted != targ_rooted) return std::nullopt;
  // Walk to the first element where the two differ.
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // For base "/a/b/c" and target "/a/d" the walk stops at "b" against "d". Two base elements
    // remain with one "/" between them, giving "../.." and then "/d". Equal paths have returned
    // above, so a difference is certain to end the loop.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The directory that ".." climbed out of has no known name, so no path can lead back into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Elements of the base remain: climb out of them first.
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<ptrdiff_t>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

bool IsLocalPath(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  // A colon names a drive or a stream on other systems; such paths are refused everywhere.
  if (p.find(':') != std::string_view::npos) return false;
  std::string cleaned = CleanPath(p);
  // Cleaning first exposes "a/../../b" as "../b", while a name such as "..a" still passes.
  return !(cleaned == ".." || cleaned.rfind("../", 0) == 0);
}

std::vector<std::string> SplitSafePaths(std::string_view value) { return SplitPathList(value, path_rules::kListSeparator); }

std::vector<std::string> SplitPathList(std::string_view value, char separator) {
  std::vector<std::string> out;
  std::string part;
  bool quoted = false;
  auto flush = [&] {
    std::string_view t = TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
    part.clear();
  };
  for (char c : value) {
    // Quotes only switch the separator off and on, so /a:"/b:c" splits into "/a" and "/b:c". An
    // unclosed quote makes the rest one part.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      flush();
    } else {
      part += c;
    }
  }
  // The last part has no separator after it.
  flush();
  return out;
}

}  // namespace ferrox::constant
