#include "common/runtime/loop_deadlines.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "common/runtime/current.hpp"

namespace ferrox::common::runtime {

// The deadlines of one I/O thread, by instant. Arming and the timer belong to the thread;
// withdrawing may come from anywhere, so the map is under a lock.
class LoopDeadlines {
 public:
  explicit LoopDeadlines(const Executor& ex) : timer_(ex) {}

  LoopDeadline Add(Duration due, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_id_;
    pending_.emplace(Key{due, id}, std::move(fn));
    if (!armed_ || due < *armed_) ArmLocked(due);
    return LoopDeadline(this, due, id);
  }

  void Remove(Duration due, uint64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(Key{due, id});
  }

 private:
  using Key = std::pair<Duration, uint64_t>;

  // Called on the thread, under the lock. Setting the timer again withdraws its pending wait.
  void ArmLocked(Duration due) {
    armed_ = due;
    timer_.expires_after(std::max(due - GetClock().Monotonic(), Duration::zero()));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Fire();
    });
  }

  void Fire() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      armed_.reset();
      const Duration now = GetClock().Monotonic();
      auto it = pending_.begin();
      for (; it != pending_.end() && it->first.first <= now; ++it) due.push_back(std::move(it->second));
      pending_.erase(pending_.begin(), it);
      if (!pending_.empty()) ArmLocked(pending_.begin()->first.first);
    }
    for (auto& fn : due) fn();
  }

  std::mutex mu_;
  std::map<Key, std::function<void()>> pending_;
  uint64_t next_id_ = 0;
  std::optional<Duration> armed_;  // the instant the timer waits for, while it waits
  asio::steady_timer timer_;
};

void LoopDeadline::Cancel() {
  if (LoopDeadlines* list = std::exchange(list_, nullptr)) list->Remove(due_, id_);
}

LoopDeadline ArmOnOwnLoop(Duration due, std::function<void()> fn) {
  // The I/O threads and their loops live as long as the process: so does each thread's list.
  thread_local LoopDeadlines* own = nullptr;
  if (own == nullptr) {
    auto ex = OwnIoExecutor();
    if (!ex) return {};
    own = new LoopDeadlines(*ex);
  }
  if (GetClock().OwnTime()) return {};
  return own->Add(due, std::move(fn));
}

}  // namespace ferrox::common::runtime
