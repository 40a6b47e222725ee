// The clock seam: every expiry, back-off and age check reads time through Clock, so tests can
// replace it with a ManualClock and move time without sleeping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/task.hpp"
#include "base/time.hpp"

namespace ferrox {

// A wait registered with a clock that keeps its own time (ManualClock::Schedule).
class ClockWait {
 public:
  virtual ~ClockWait() = default;
  // Withdraws the wait: its callback is not posted after this returns (it may have been already).
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (without the NTP offset; the process clock adds that on top).
  virtual Time Now() const = 0;
  // Monotonic time since an arbitrary origin.
  virtual Duration Monotonic() const = 0;
  // Completes once Monotonic() has reached `due`, or early when the waiting is cancelled (by `||`
  // or a cancellation slot): callers that care check the time or their context afterwards.
  virtual Task<void> WaitUntil(Duration due) const;
  // Whether waits on this clock are its own (Schedule) rather than the system's timers.
  virtual bool OwnTime() const { return false; }
  // For clocks that keep their own time: posts `fire` to `ex` once Monotonic() has reached `due`
  // and returns the registration. nullptr for the system clock, whose waits run on real timers
  // (ClockTimer in base/clock_timer.hpp picks the right one).
  virtual std::shared_ptr<ClockWait> Schedule(const Executor& ex, Duration due, std::function<void()> fire) const;
};

// An instant on the monotonic clock seam (GetClock().Monotonic() terms) at which waiting gives
// up. The default one is none.
class Deadline {
 public:
  constexpr Deadline() = default;
  // At the monotonic instant `instant`; a zero instant is none.
  static constexpr Deadline At(Duration instant) {
    Deadline d;
    d.instant_ = instant;
    return d;
  }
  // `d` from now on the clock in force.
  static Deadline After(Duration d);

  constexpr bool IsSet() const { return instant_ != Duration::zero(); }
  // The instant; zero when none.
  constexpr Duration Instant() const { return instant_; }
  // Set and reached by the clock in force.
  bool Passed() const;

  friend constexpr bool operator==(Deadline, Deadline) = default;
  friend constexpr auto operator<=>(Deadline, Deadline) = default;

 private:
  Duration instant_{0};
};

// Waits on the clock in force: the system clock's timers, or a ManualClock's Advance in tests.
Task<void> SleepUntil(Duration monotonic_due);
Task<void> SleepFor(Duration d);

// The clock in force: the system clock unless a test installed another.
const Clock& GetClock();
// Installs `clock` (nullptr restores the system clock). Tests only; not synchronised with readers
// beyond an atomic pointer swap, so install before starting the code under test.
void SetClockForTest(const Clock* clock);

// A clock that moves only when told to. Safe to read and advance from any thread. Waits on it end
// when an Advance reaches them, not before; when the clock goes, every pending wait ends (its
// waiter finds the clock in force changed and goes on with real time).
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1700000000));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  Time Now() const override { return start_.Add(Duration(elapsed_.load(std::memory_order_acquire))); }
  Duration Monotonic() const override { return Duration(elapsed_.load(std::memory_order_acquire)) + 1h; }
  // Moves time on and posts every wait that has come due.
  void Advance(Duration d);
  Task<void> WaitUntil(Duration due) const override;
  bool OwnTime() const override { return true; }
  std::shared_ptr<ClockWait> Schedule(const Executor& ex, Duration due, std::function<void()> fire) const override;
  // Waits not yet due. For tests that advance only once a wait is in place.
  size_t Pending() const;
  // Whether a wait for exactly `due` (Monotonic() terms) is in place.
  bool HasWaitUntil(Duration due) const { return WaitsUntil(due) > 0; }
  // How many waits for exactly `due` are in place: a test that counts its own waits this way is not
  // misled by a wait some other part of the process holds on the clock.
  size_t WaitsUntil(Duration due) const;

  struct Waits;  // the pending waits, defined beside the clock's code

 private:
  Time start_;
  std::atomic<int64_t> elapsed_{0};
  std::shared_ptr<Waits> waits_;
};

// Installs a ManualClock for the lifetime of the guard.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(Time start = Time::FromUnix(1700000000)) : clock_(start) { SetClockForTest(&clock_); }
  ~ScopedManualClock() { SetClockForTest(nullptr); }
  ManualClock& operator*() { return clock_; }
  ManualClock* operator->() { return &clock_; }

 private:
  ManualClock clock_;
};

}  // namespace ferrox
