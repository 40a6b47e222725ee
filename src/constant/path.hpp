// The home directory: where every file the engine reads or writes lives, or is checked against.
// One process-wide object, built from the environment at start; the engine-initialising action may
// later move the home directory with SetHomeDir.
//
// The rules of paths the user gives are the system's (constant/path_rules.hpp); the joins of
// the home directory with names of ours are "/" joins on every system.
//
// Linux rules: the home directory defaults to $HOME (else the password database, else the working
// directory) plus ".config/ferrox"; when that directory cannot be examined and XDG_CONFIG_HOME is
// set (even empty), $XDG_CONFIG_HOME/ferrox. SAFE_PATHS lists further allowed directories
// separated by ":" (a part in double quotes may contain ":"); SKIP_SAFE_PATH_CHECK=true turns the
// safe-path test off. Comparisons are case-sensitive.
#pragma once

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrox::constant {

// The payload of the error for a path outside the allowed directories.
struct NotSafePath {
  std::string Path;                    // the path as the caller passed it
  std::vector<std::string> SafePaths;  // the home directory, then SAFE_PATHS
};

// The environment the start-up rules read; tests build their own.
struct PathEnvironment {
  std::string home;                          // the user's home directory ("" when unknown)
  std::string working_dir;                   // fallback when `home` is empty
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> skip_safe_path_check;
  std::optional<std::string> safe_paths;

  // Read from this process.
  static PathEnvironment FromProcess();
};

class Path {
 public:
  explicit Path(const PathEnvironment& env);

  // All methods may be called from any thread.
  std::string HomeDir() const;
  // Stores the text as it is, unchecked.
  void SetHomeDir(std::string dir);
  // "config.yaml", not joined with the home directory.
  const std::string& Config() const { return config_file_; }
  // An absolute path unchanged; otherwise joined under the home directory and cleaned.
  std::string Resolve(std::string_view path) const;
  // True when the resolved path lies in the home directory or a SAFE_PATHS entry (or the check
  // is off).
  bool IsSafePath(std::string_view path) const;
  // The home directory followed by the SAFE_PATHS entries.
  std::vector<std::string> SafePaths() const;
  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [a b]",
  // carrying a NotSafePath payload.
  Error ErrNotSafePath(std::string_view path) const;
  // home/<prefix>/<md5 hex of data>.
  std::string GetPathByHash(std::string_view prefix, std::string_view data) const;
  std::string GetAssetLocation(std::string_view file) const;
  // home/cache.db.
  std::string Cache() const;
  // The geo database files, found ignoring letter case among the home directory's files.
  std::string MMDB() const;
  std::string ASN() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

  bool AllowUnsafePath() const { return allow_unsafe_path_; }

 private:
  std::string FindDatabase(std::initializer_list<std::string_view> candidates, std::string* record,
                           std::string_view default_name) const;

  mutable std::mutex mu_;
  std::string home_dir_;
  std::string config_file_ = "config.yaml";
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;
};

// The process's path object, built from the environment on first use.
Path& path();

// The geo database file names as last found on disk (initially "GeoIP.dat", "GeoSite.dat",
// "ASN.mmdb").
std::string GeoIPName();
std::string GeoSiteName();
std::string ASNName();

// Lexical path helpers with "/" as the only separator (Linux's rules, and the "/" joins).
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result ("" when every part is empty).
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The relative path from `base` to `target`, or nullopt when there is none (one absolute and the
// other not, or `base` climbs out with "..").
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// True when the relative path stays below its base: not empty, not absolute, no ":", and not ".."
// or beginning with "../" once cleaned.
bool IsLocalPath(std::string_view path);
// SAFE_PATHS split on the system's list separator (path_rules::kListSeparator).
std::vector<std::string> SplitSafePaths(std::string_view value);
// A path list split on `separator`, double quotes grouping (and removed), parts trimmed, empty
// parts dropped.
std::vector<std::string> SplitPathList(std::string_view value, char separator);

}  // namespace ferrox::constant
