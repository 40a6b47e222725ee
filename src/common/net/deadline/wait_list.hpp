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

// The state both read-deadline emulations (stream and packet) share: the deadline with its
// waiters, and whether reads still go through the emulation at all.
struct EmulatedReadDeadline {
  explicit EmulatedReadDeadline(const Executor& ex) : deadline(ex) {}

  // Applies a read deadline. False when it must go to the inner connection instead: a deadline
  // set while a direct read blocks can only reach that read there, so from then on reads pass
  // straight through for good. `owner` keeps this state alive for the timer.
  bool Arm(Duration d, std::shared_ptr<void> owner) {
    {
      std::lock_guard lock(mu);
      if (in_read) disable_pipe = true;
      if (disable_pipe) return false;
    }
    deadline.Set(d, mu, waiters, std::move(owner));
    return true;
  }

  // Whether a relay may read the inner connection directly. Call with `mu` held.
  bool ReplaceableLocked(bool result_pending) const {
    if (running || result_pending) return false;
    return disable_pipe || deadline.Get().count() == 0;
  }

  std::mutex mu;
  WaitList waiters;
  PipeDeadline deadline;
  bool running = false;       // a background read is under way
  bool disable_pipe = false;  // reads pass straight through for good
  bool in_read = false;       // a direct read of the inner connection runs
};

}  // namespace ferrox::common::net::deadline
