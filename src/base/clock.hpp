// The clock seam: every expiry, back-off and age check reads time through Clock, so tests can
// replace it with a ManualClock and move time without sleeping.
#pragma once

#include <atomic>
#include <mutex>

#include "base/task.hpp"
#include "base/time.hpp"

namespace ferrox {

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
};

// Waits on the clock in force: the system clock's timers, or a ManualClock's Advance in tests.
Task<void> SleepUntil(Duration monotonic_due);
Task<void> SleepFor(Duration d);

// The clock in force: the system clock unless a test installed another.
const Clock& GetClock();
// Installs `clock` (nullptr restores the system clock). Tests only; not synchronised with readers
// beyond an atomic pointer swap, so install before starting the code under test.
void SetClockForTest(const Clock* clock);

// A clock that moves only when told to. Safe to read from any thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1700000000)) : start_(start) {}
  Time Now() const override { return start_.Add(Duration(elapsed_.load(std::memory_order_acquire))); }
  Duration Monotonic() const override { return Duration(elapsed_.load(std::memory_order_acquire)) + 1h; }
  void Advance(Duration d) { elapsed_.fetch_add(d.count(), std::memory_order_acq_rel); }
  // Notices an Advance within a millisecond of real time: waiters poll, which keeps a wait safe on
  // any executor and cancellable like any timer.
  Task<void> WaitUntil(Duration due) const override;

 private:
  Time start_;
  std::atomic<int64_t> elapsed_{0};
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
