// How the controller finds and restarts the engine's own program. Tests replace both: a restart
// must never end a test process, and an upgrade must never replace a test binary.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"

namespace ferrox::hub::route {

// The program path of an engine that runs from a checked copy of its file (the helper starts it
// so): restarts run the copy again, and upgrades are refused with kErrCheckedCopy.
inline constexpr std::string_view kCheckedCopy = "/proc/self/exe";
inline constexpr std::string_view kErrCheckedCopy =
    "the engine runs from a checked copy of its program: upgrade it through the service that starts it";

struct ProcessHooks {
  // The path of the running program (default: the target of /proc/self/exe, or kCheckedCopy).
  std::function<Result<std::string>()> executable;
  // Called in a task of its own after the answer was sent: shut the engine down and start `exe`
  // again with this process's arguments (default: RestartExecutable).
  std::function<void(std::string exe)> restart;
  // Refreshes every geo database in use (default: the geo updater's UpdateGeoDatabases).
  std::function<Task<Error>()> update_geo_databases;
};
// Installs `hooks`; empty members keep the defaults.
void SetProcessHooks(ProcessHooks hooks);

// Shuts the engine down, starts `exe` with this process's arguments and the same standard streams,
// and ends this process (status 1 with a fatal record when the start fails, else 0).
void RestartExecutable(std::string exe);

}  // namespace ferrox::hub::route
