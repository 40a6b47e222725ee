// Replacing the running engine program with a newer build: ask the release channel for its newest
// version, download the package built for this platform with its published SHA-256 digest, unpack
// the program into a work folder beside the running one, move the running program into a backup
// folder and copy the new one into its place. Restarting is the caller's business.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::component::updater {

// Base download locations of the two release channels; a channel's version file is the base
// followed by "version.txt", a package the base followed by the package file name.
struct CoreChannels {
  std::string release;
  std::string alpha;
};
CoreChannels DefaultCoreChannels();

// "ferrox-<os>-<arch>-<level>": the operating system and architecture the engine is built for and
// its x86-64 micro-architecture level ("v1" … "v4"; empty on other architectures).
std::string CoreStem();
// The package of `version`: the stem, "-", the version, ".zip".
std::string CorePackageName(std::string_view version);
// The program's name inside a package.
std::string CoreUpdateExeName();
// "alpha" or "release": the channel text when it names one (any letter case), else by the current
// version.
std::string ChooseCoreChannel(std::string_view channel, std::string_view current_version);

// Work folders beside the running program.
inline constexpr std::string_view kCoreUpdateDir = "zuna-update";
inline constexpr std::string_view kCoreBackupDir = "zuna-backup";
// A package of this size or more is refused.
inline constexpr size_t kCorePackageLimit = 32 << 20;

class CoreUpdater {
 public:
  explicit CoreUpdater(CoreChannels channels = DefaultCoreChannels()) : channels_(std::move(channels)) {}

  // Replaces the program at `current_exe_path`; `channel` may be empty, `force` installs the newest
  // version even when it is the running one. One update at a time: a second one waits. May be
  // called from any task; the file work runs on the blocking pool.
  Task<Error> Update(std::string current_exe_path, std::string channel, bool force);
  // Points the updater at other release locations (a local server in tests).
  void SetChannels(CoreChannels channels);

 private:
  Task<Error> Run(const std::string& current_exe_path, const std::string& channel, bool force);

  std::mutex channels_mu_;
  CoreChannels channels_;
  common::runtime::AsyncMutex mu_;
};

// The process-wide updater on the default channels.
CoreUpdater& DefaultCoreUpdater();

// Steps of the update, exposed for their own checks. Each runs blocking file work.
// Unpacks the program (the first entry of a ".zip", or a ".gz" stream under its stored name) into
// `dir` with `mode`; a target that would leave `dir` fails with "invalid file path: <target>".
Error UnpackCore(const std::string& dir, const std::string& package_path, unsigned mode);

}  // namespace ferrox::component::updater
