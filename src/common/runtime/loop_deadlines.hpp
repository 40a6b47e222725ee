// Deadlines that share their I/O thread's one kernel timer. Every connection's dial arms a deadline
// that it nearly always withdraws within a millisecond; with a timer each, the thread's timer queue
// is empty again at the next dial and arming went to the kernel every time (a timerfd_settime per
// connection). Here the thread's timer is re-armed only for a deadline earlier than the one it is
// set to, and a withdrawn deadline leaves it alone: at worst it fires once for nothing and moves
// on to the next deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/time.hpp"

namespace ferrox::common::runtime {

class LoopDeadlines;

// One armed deadline, withdrawn by Cancel or destruction. A callback the thread has already taken
// up to run may still run after that (as with ClockTimer): callers tell it apart themselves.
class LoopDeadline {
 public:
  LoopDeadline() = default;
  LoopDeadline(LoopDeadline&& o) noexcept : list_(std::exchange(o.list_, nullptr)), due_(o.due_), id_(o.id_) {}
  LoopDeadline& operator=(LoopDeadline&& o) noexcept {
    if (this != &o) {
      Cancel();
      list_ = std::exchange(o.list_, nullptr);
      due_ = o.due_;
      id_ = o.id_;
    }
    return *this;
  }
  LoopDeadline(const LoopDeadline&) = delete;
  LoopDeadline& operator=(const LoopDeadline&) = delete;
  ~LoopDeadline() { Cancel(); }

  // Whether a deadline was armed (ArmOnOwnLoop succeeded) and not withdrawn since.
  explicit operator bool() const { return list_ != nullptr; }
  // Withdraws the deadline; safe from any thread.
  void Cancel();

 private:
  friend class LoopDeadlines;
  LoopDeadline(LoopDeadlines* list, Duration due, uint64_t id) : list_(list), due_(due), id_(id) {}
  LoopDeadlines* list_ = nullptr;
  Duration due_{0};
  uint64_t id_ = 0;
};

// Calls `fn` on the calling I/O thread once the monotonic clock (GetClock().Monotonic()) reaches
// `due`. An empty handle, having armed nothing, when the caller is not an I/O thread or a test
// clock keeps its own time: the caller then takes a timer of its own (ClockTimer).
LoopDeadline ArmOnOwnLoop(Duration due, std::function<void()> fn);

}  // namespace ferrox::common::runtime
