// A one-shot timer on the clock seam for callback code (connection and context deadlines): real
// timers under the system clock, the clock's own waits under a test's ManualClock.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "base/clock.hpp"

namespace ferrox {

// Arm(due, fn) calls fn on the executor once the clock in force reaches `due`. Arming again or
// Cancel withdraws the earlier arming, but a callback already on its way may still run: callers
// that re-arm tell a stale call apart themselves (a generation). Not synchronised: callers
// serialise Arm and Cancel (they do so under their own lock).
class ClockTimer {
 public:
  explicit ClockTimer(const Executor& ex) : timer_(ex) {}
  ~ClockTimer() { Cancel(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // `fn` must be copyable (a test clock keeps it in a std::function).
  template <typename Fn>
  void Arm(Duration due, Fn fn) {
    Cancel();
    const Clock& clock = GetClock();
    if (clock.OwnTime()) {
      wait_ = clock.Schedule(timer_.get_executor(), due, std::move(fn));
      return;
    }
    timer_.expires_after(std::max(due - clock.Monotonic(), Duration::zero()));
    timer_.async_wait([fn = std::move(fn)](boost::system::error_code ec) mutable {
      if (!ec) fn();
    });
  }

  void Cancel() {
    if (wait_) {
      wait_->Cancel();
      wait_.reset();
    }
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<ClockWait> wait_;
};

}  // namespace ferrox
