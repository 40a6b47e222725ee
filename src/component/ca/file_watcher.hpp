// Watches a few files through their directories and reports changes after they settle, so a
// certificate and key replaced one after the other are reloaded once, as a pair.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace ferrox::component::ca {

class FileWatcher {
 public:
  static constexpr Duration kDefaultSettle = 100ms;

  // Starts watching `paths`; `on_change` runs on the watcher's own thread once no further change
  // has arrived for `settle`.
  static Result<std::unique_ptr<FileWatcher>> Start(std::vector<std::string> paths, std::function<void()> on_change,
                                                    Duration settle = kDefaultSettle);
  // Stops the thread; on_change is not running once this returns.
  ~FileWatcher();

 private:
  FileWatcher() = default;
  void Run();

  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::vector<std::string> names_;  // base names of the watched files
  std::function<void()> on_change_;
  Duration settle_{};
  std::thread thread_;
};

}  // namespace ferrox::component::ca
