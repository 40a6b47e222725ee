#include "component/ca/file_watcher.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "base/clock.hpp"
#include "base/file_calls.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::component::ca {

// Windows' change notices name a folder, not the file: here the watched files' stamps are compared
// at a short interval instead, which sees a replacement by rename as well.
struct FileWatcher::State {
  std::vector<std::string> paths;
  Duration settle{};
  std::atomic<bool> stopped{false};
  std::mutex mu;  // held while on_change runs, so the destructor waits for a running call
  std::function<void()> on_change;  // emptied by the destructor
};

namespace {

constexpr Duration kWatchInterval = 500ms;

struct Stamp {
  bool present = false;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

std::vector<Stamp> Stamps(const std::vector<std::string>& paths) {
  std::vector<Stamp> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) != 0 || !os::ModifiedTime(paths[i], &out[i].mtime_ns)) continue;
    out[i].present = true;
    out[i].size = st.st_size;
  }
  return out;
}

Task<void> Watch(std::shared_ptr<FileWatcher::State> st) {
  std::vector<Stamp> seen = Stamps(st->paths);
  while (!st->stopped) {
    co_await SleepFor(kWatchInterval);
    std::vector<Stamp> now = Stamps(st->paths);
    if (now == seen) continue;
    // Quiet for the settle time: a change that came in meanwhile starts the wait again.
    do {
      seen = std::move(now);
      co_await SleepFor(st->settle);
      if (st->stopped) co_return;
      now = Stamps(st->paths);
    } while (now != seen);
    auto report = [state = st.get()] {
      std::lock_guard lock(state->mu);
      if (!state->on_change) return false;
      state->on_change();
      return true;
    };
    const bool watching = co_await common::runtime::RunBlocking(std::move(report));
    if (!watching) co_return;
  }
}

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> paths,
                                                        std::function<void()> on_change, Duration settle) {
  auto st = std::make_shared<State>();
  st->paths = std::move(paths);
  st->on_change = std::move(on_change);
  st->settle = settle;
  common::runtime::Spawn(Watch(st), "file watcher");
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(st)));
}

FileWatcher::~FileWatcher() {
  std::lock_guard lock(state_->mu);
  state_->on_change = nullptr;
  state_->stopped = true;
}

}  // namespace ferrox::component::ca
