// Watches a few files through their directories and reports changes after they settle, so a
// certificate and key replaced one after the other are reloaded once, as a pair.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace ferrox::component::ca {

class FileWatcher {
 public:
  static constexpr Duration kDefaultSettle = 100ms;

  // Starts watching `paths`; `on_change` runs on the runtime's blocking pool once no further
  // change has arrived for `settle` (on the clock seam).
  static Result<std::unique_ptr<FileWatcher>> Start(std::vector<std::string> paths, std::function<void()> on_change,
                                                    Duration settle = kDefaultSettle);
  // Stops watching; on_change is not running once this returns and never runs again. Must not be
  // called from within on_change.
  ~FileWatcher();

  struct State;  // shared with the watching task

 private:
  explicit FileWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ferrox::component::ca
