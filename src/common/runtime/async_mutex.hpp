// A mutex for tasks: waiting for it parks the task instead of blocking the thread, so it may be
// held across co_await (a std::mutex never may). Waiters are served first come, first served.
#pragma once

#include <utility>

#include "common/runtime/wait_queue.hpp"

namespace ferrox::common::runtime {

class AsyncMutex {
 public:
  // Unlocks on destruction when it owns the mutex.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    bool OwnsLock() const { return m_ != nullptr; }
    explicit operator bool() const { return OwnsLock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Takes the mutex: true once held, false when the wait was cancelled (the mutex is not held).
  [[nodiscard]] Task<bool> Lock() {
    if (TryLock()) co_return true;
    bool granted = co_await q_.Wait([](bool& locked) { return !locked && (locked = true); });
    co_return granted;
  }
  // Lock with a guard that unlocks; an empty guard when the wait was cancelled.
  Task<Guard> ScopedLock() {
    bool locked = co_await Lock();
    Guard guard(locked ? this : nullptr);
    co_return guard;
  }
  [[nodiscard]] bool TryLock() {
    return q_.With([](bool& locked) { return !locked && (locked = true); });
  }
  // Hands the mutex to the first waiter, or frees it. Safe from any thread.
  void Unlock() {
    q_.Release([](bool& locked, size_t parked) -> size_t {
      if (parked > 0) return 1;  // ownership passes straight to the waiter: it stays locked
      locked = false;
      return 0;
    });
  }

 private:
  detail::WaitQueue<bool> q_;
};

}  // namespace ferrox::common::runtime
