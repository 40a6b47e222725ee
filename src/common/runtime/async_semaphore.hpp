// A counting semaphore for tasks; waiters are served first come, first served (a large release
// never lets a late arrival overtake a parked waiter).
#pragma once

#include <cstddef>

#include "common/runtime/wait_queue.hpp"

namespace ferrox::common::runtime {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) {
    q_.With([permits](size_t& free) { free = permits; });
  }

  // Takes one permit: true once taken, false when the wait was cancelled (nothing taken).
  [[nodiscard]] Task<bool> Acquire() {
    if (TryAcquire()) co_return true;
    bool granted = co_await q_.Wait([this](size_t& free) { return TakeIfFree(free); });
    co_return granted;
  }
  [[nodiscard]] bool TryAcquire() {
    return q_.With([this](size_t& free) { return TakeIfFree(free); });
  }
  // Gives back `n` permits; parked waiters get them first. Safe from any thread.
  void Release(size_t n = 1) {
    q_.Release([n](size_t& free, size_t parked) {
      size_t handed = std::min(n, parked);
      free += n - handed;
      return handed;
    });
  }
  size_t Available() {
    return q_.With([](size_t& free) { return free; });
  }
  // Tasks parked in Acquire.
  size_t Waiting() { return q_.Parked(); }

 private:
  // Only when nobody is parked: a free permit belongs to the first waiter in line.
  bool TakeIfFree(size_t& free) {
    if (free == 0 || !q_.core().waiters.empty()) return false;
    --free;
    return true;
  }

  detail::WaitQueue<size_t> q_;
};

}  // namespace ferrox::common::runtime
