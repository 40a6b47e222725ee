#include "base/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrox {
namespace {

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  Duration Monotonic() const override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{&kSystemClock};

Task<void> WaitFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Task<void> Clock::WaitUntil(Duration due) const {
  Duration left = due - Monotonic();
  if (left > Duration::zero()) co_await WaitFor(left);
}

Task<void> ManualClock::WaitUntil(Duration due) const {
  auto cs = co_await asio::this_coro::cancellation_state;
  // The clock in force, not this one: a test may take its clock away while a wait is pending, and
  // the wait then ends on the system clock's time instead of reading a clock that is gone.
  while (GetClock().Monotonic() < due && cs.cancelled() == asio::cancellation_type::none) {
    co_await WaitFor(std::chrono::milliseconds(1));
  }
}

Task<void> SleepUntil(Duration monotonic_due) { return GetClock().WaitUntil(monotonic_due); }

Task<void> SleepFor(Duration d) {
  const Clock& clock = GetClock();
  return clock.WaitUntil(clock.Monotonic() + d);
}

const Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

void SetClockForTest(const Clock* clock) {
  g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release);
}

}  // namespace ferrox
