// Parking for coroutines that wait on state guarded by a mutex: the condition-variable pattern
// for awaitables. A waiter checks its condition and parks under the same lock, so a wake-up that
// happens between the check and the park is never lost.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "base/task.hpp"

namespace ferrox::common::net::deadline {

class WaitList {
 public:
  // Parks the calling coroutine unless `ready()` holds. `mu` guards the state `ready` reads and
  // must not be held by the caller. Wake-ups may be spurious: callers re-check their condition.
  template <typename Ready>
  Task<void> Park(std::mutex& mu, Ready ready) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &mu, &ready](auto handler) {
          std::unique_lock lock(mu);
          if (ready()) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          Executor ex = asio::get_associated_executor(handler);
          waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
        },
        asio::use_awaitable);
  }

  // Wakes every parked waiter. Call with the state's mutex held (the handlers are only posted).
  void WakeAll() {
    for (auto& w : waiters_) {
      asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }
    waiters_.clear();
  }

  bool empty() const { return waiters_.empty(); }

 private:
  struct Waiter {
    Executor ex;
    asio::any_completion_handler<void()> handler;
  };
  std::vector<Waiter> waiters_;
};

// A settable deadline for one direction of an in-memory connection: an instant on the monotonic
// clock seam and a timer that wakes the direction's waiters when it passes.
class PipeDeadline {
 public:
  explicit PipeDeadline(const Executor& ex) : timer_(ex) {}

  // Sets the deadline (zero clears it) and arms the timer; `mu` guards `waiters`. `owner` keeps
  // the mutex and the wait list alive until the timer's handler has run.
  void Set(Duration deadline, std::mutex& mu, WaitList& waiters, std::shared_ptr<void> owner) {
    std::lock_guard lock(mu);
    deadline_ = deadline;
    timer_.cancel();
    if (deadline.count() == 0) return;
    const Duration left = deadline - GetClock().Monotonic();
    if (left <= Duration::zero()) {
      waiters.WakeAll();
      return;
    }
    timer_.expires_after(left);
    timer_.async_wait([&mu, &waiters, this, armed = deadline, owner = std::move(owner)](
                          const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard inner(mu);
      if (deadline_ == armed) waiters.WakeAll();
    });
  }

  // True once the deadline has passed. Read with the state's mutex held.
  bool Expired() const { return deadline_.count() != 0 && GetClock().Monotonic() >= deadline_; }
  Duration Get() const { return deadline_; }
  void Cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  Duration deadline_{0};
};

}  // namespace ferrox::common::net::deadline
