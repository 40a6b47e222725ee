#include "base/clock.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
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

// Never destroyed: I/O threads still read the clock while the process exits.
union ImmortalSystemClock {
  SystemClock clock;
  constexpr ImmortalSystemClock() : clock() {}
  ~ImmortalSystemClock() {}
};
constinit const ImmortalSystemClock kSystemClock;
std::atomic<const Clock*> g_clock{&kSystemClock.clock};

}  // namespace

Task<void> Clock::WaitUntil(Duration due) const {
  Duration left = due - Monotonic();
  if (left <= Duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, left);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::shared_ptr<ClockWait> Clock::Schedule(const Executor&, Duration, std::function<void()>) const { return nullptr; }

// The manual clock and its installer are test tools: a build without the tests leaves them out.
#ifndef FERROX_NO_TEST_SEAMS
// The pending waits of a manual clock, shared with their registrations so that a registration
// may be withdrawn after the clock is gone.
struct ManualClock::Waits {
  struct Entry {
    Executor ex;
    std::function<void()> fire;
  };
  std::mutex mu;
  std::multimap<Duration, std::pair<uint64_t, Entry>> by_due;  // under mu
  uint64_t next_id = 1;                                        // under mu
  bool gone = false;                                           // the clock was destroyed

  static void Post(std::vector<Entry>& due) {
    for (Entry& e : due) asio::post(e.ex, std::move(e.fire));
  }
};

namespace {

class ManualWait final : public ClockWait {
 public:
  ManualWait(std::weak_ptr<ManualClock::Waits> waits, Duration due, uint64_t id)
      : waits_(std::move(waits)), due_(due), id_(id) {}
  void Cancel() override;

 private:
  std::weak_ptr<ManualClock::Waits> waits_;
  Duration due_;
  uint64_t id_;
};

}  // namespace

void ManualWait::Cancel() {
  auto waits = waits_.lock();
  if (!waits) return;
  std::lock_guard lock(waits->mu);
  auto [first, last] = waits->by_due.equal_range(due_);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == id_) {
      waits->by_due.erase(it);
      return;
    }
  }
}

ManualClock::ManualClock(Time start) : start_(start), waits_(std::make_shared<Waits>()) {}

ManualClock::~ManualClock() {
  std::vector<Waits::Entry> all;
  {
    std::lock_guard lock(waits_->mu);
    waits_->gone = true;
    for (auto& [due, entry] : waits_->by_due) all.push_back(std::move(entry.second));
    waits_->by_due.clear();
  }
  Waits::Post(all);
}

void ManualClock::Advance(Duration d) {
  std::vector<Waits::Entry> due;
  {
    std::lock_guard lock(waits_->mu);
    const Duration now = Duration(elapsed_.fetch_add(d.count(), std::memory_order_acq_rel) + d.count()) + 1h;
    auto end = waits_->by_due.upper_bound(now);
    for (auto it = waits_->by_due.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    waits_->by_due.erase(waits_->by_due.begin(), end);
  }
  Waits::Post(due);
}

size_t ManualClock::Pending() const {
  std::lock_guard lock(waits_->mu);
  return waits_->by_due.size();
}

size_t ManualClock::WaitsUntil(Duration due) const {
  std::lock_guard lock(waits_->mu);
  return waits_->by_due.count(due);
}

namespace {

// Registers `fire` with the pending waits of `clock`. Only the shared waits are touched once the
// clock is gone (its destructor marks them under the same lock), so a waiter that took the clock
// just before a test removed it posts `fire` at once instead of reaching a destroyed clock.
std::shared_ptr<ClockWait> ScheduleOn(const ManualClock* clock, const std::shared_ptr<ManualClock::Waits>& waits,
                                      const Executor& ex, Duration due, std::function<void()> fire) {
  {
    std::lock_guard lock(waits->mu);
    // Under the lock that Advance takes, so a wait is never registered just after the Advance
    // that would have fired it.
    if (!waits->gone && due > clock->Monotonic()) {
      const uint64_t id = waits->next_id++;
      waits->by_due.emplace(due, std::pair{id, ManualClock::Waits::Entry{ex, std::move(fire)}});
      return std::make_shared<ManualWait>(waits, due, id);
    }
  }
  asio::post(ex, std::move(fire));
  return std::make_shared<ManualWait>(std::weak_ptr<ManualClock::Waits>(), due, 0);
}

// The body of ManualClock::WaitUntil: holds the shared waits, not the clock, across its suspension.
Task<void> WaitOnManual(const ManualClock* clock, std::shared_ptr<ManualClock::Waits> waits, Duration due) {
  const Executor ex = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [clock, &waits, due, ex](auto handler) {
        using Handler = decltype(handler);
        // Completed once, by whichever comes first: the clock reaching `due` or a cancellation.
        struct Op {
          std::mutex mu;
          std::optional<Handler> handler;
          std::shared_ptr<ClockWait> wait;
          std::optional<Handler> Take() {
            std::lock_guard lock(mu);
            auto h = std::move(handler);
            handler.reset();
            return h;
          }
        };
        auto op = std::make_shared<Op>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        op->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([op, ex](asio::cancellation_type) {
            if (auto h = op->Take()) {
              std::shared_ptr<ClockWait> wait;
              {
                std::lock_guard lock(op->mu);
                wait = op->wait;
              }
              if (wait) wait->Cancel();
              asio::post(ex, asio::append(std::move(*h), boost::system::error_code(asio::error::operation_aborted)));
            }
          });
        }
        auto wait = ScheduleOn(clock, waits, ex, due, [op] {
          if (auto h = op->Take()) std::move (*h)(boost::system::error_code());
        });
        std::lock_guard lock(op->mu);
        if (op->handler) op->wait = std::move(wait);
      },
      token);
}

}  // namespace

std::shared_ptr<ClockWait> ManualClock::Schedule(const Executor& ex, Duration due, std::function<void()> fire) const {
  return ScheduleOn(this, waits_, ex, due, std::move(fire));
}

Task<void> ManualClock::WaitUntil(Duration due) const { return WaitOnManual(this, waits_, due); }
#endif  // FERROX_NO_TEST_SEAMS

Deadline Deadline::After(Duration d) { return At(GetClock().Monotonic() + d); }

bool Deadline::Passed() const { return IsSet() && GetClock().Monotonic() >= instant_; }

Task<void> SleepUntil(Duration monotonic_due) { return GetClock().WaitUntil(monotonic_due); }

Task<void> SleepFor(Duration d) {
  const Clock& clock = GetClock();
  return clock.WaitUntil(clock.Monotonic() + d);
}

const Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

// Test hooks: a build without the tests leaves them out (FERROX_NO_TEST_SEAMS).
#ifndef FERROX_NO_TEST_SEAMS
void SetClockForTest(const Clock* clock) {
  g_clock.store(clock ? clock : &kSystemClock.clock, std::memory_order_release);
}
#endif  // FERROX_NO_TEST_SEAMS

}  // namespace ferrox
