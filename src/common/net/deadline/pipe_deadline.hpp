// Deadlines for connections that keep their state in memory (the in-memory pipe, the read-deadline
// emulations). Their waiters park on a runtime wait queue, and the state they wait on lives beside
// it, guarded by the queue's own lock: a waiter checks its condition and parks under that lock, so
// a change made under it and followed by ReleaseAll() is never missed. Wake-ups may be spurious:
// waiters re-check their condition.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "base/clock_timer.hpp"
#include "base/task.hpp"
#include "common/runtime/wait_queue.hpp"

namespace ferrox::common::net::deadline {

// The state is kept outside the queue, under its lock (Waiters::Lock).
struct NoState {};
class Waiters : public runtime::detail::WaitQueue<NoState> {
 public:
  std::mutex& Lock() { return core().mu; }
  // Parks until `ready()` holds (checked under Lock(), which the caller must not hold). False when
  // the wait was cancelled.
  template <typename Ready>
  Task<bool> Park(Ready ready) {
    return Wait([ready = std::move(ready)](NoState&) { return ready(); });
  }
};

// A settable deadline for one direction of an in-memory connection: an instant on the monotonic
// clock seam and a timer that wakes the direction's waiters when it passes.
class PipeDeadline {
 public:
  explicit PipeDeadline(const Executor& ex) : timer_(ex) {}

  // Sets the deadline (zero clears it) and arms the timer. `owner` keeps `waiters` and this
  // deadline alive until the timer's handler has run.
  void Set(Deadline deadline, Waiters& waiters, std::shared_ptr<void> owner) {
    {
      std::lock_guard lock(waiters.Lock());
      deadline_ = deadline;
      timer_.Cancel();
      if (!deadline.IsSet()) return;
      if (!deadline.Passed()) {
        timer_.Arm(deadline.Instant(), [&waiters, this, armed = deadline, owner = std::move(owner)] {
          waiters.Release([this, armed](NoState&, size_t parked) { return deadline_ == armed ? parked : 0; });
        });
        return;
      }
    }
    waiters.ReleaseAll();  // already passed
  }

  // True once the deadline has passed. Read under the waiters' lock.
  bool Expired() const { return deadline_.Passed(); }
  Deadline Get() const { return deadline_; }

 private:
  ClockTimer timer_;
  Deadline deadline_;
};

// The state both read-deadline emulations (stream and packet) share: the deadline with its
// waiters, and whether reads still go through the emulation at all. Everything here but the
// queue is guarded by waiters.Lock().
struct EmulatedReadDeadline {
  explicit EmulatedReadDeadline(const Executor& ex) : deadline(ex) {}

  std::mutex& mu() { return waiters.Lock(); }

  // Applies a read deadline. False when it must go to the inner connection instead: a deadline
  // set while a direct read blocks can only reach that read there, so from then on reads pass
  // straight through for good. `owner` keeps this state alive for the timer.
  bool Arm(Deadline d, std::shared_ptr<void> owner) {
    {
      std::lock_guard lock(mu());
      if (in_read) disable_pipe = true;
      if (disable_pipe) return false;
    }
    deadline.Set(d, waiters, std::move(owner));
    return true;
  }

  // Whether a relay may read the inner connection directly. Call with mu() held.
  bool ReplaceableLocked(bool result_pending) const {
    if (running || result_pending) return false;
    return disable_pipe || !deadline.Get().IsSet();
  }

  Waiters waiters;
  PipeDeadline deadline;
  bool running = false;       // a background read is under way
  bool disable_pipe = false;  // reads pass straight through for good
  bool in_read = false;       // a direct read of the inner connection runs
};

}  // namespace ferrox::common::net::deadline
