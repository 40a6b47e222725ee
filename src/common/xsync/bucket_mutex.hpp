// A four-byte mutex for the root buckets of the concurrent map: a bucket must fit one cache line
// with its tags, five slots and the chain pointer, which leaves no room for std::mutex (40 bytes).
// Uncontended lock and unlock are one atomic operation each; contended waiters sleep on a futex
// (std::atomic::wait).
#pragma once

#include <atomic>
#include <cstdint>

namespace ferrox::common::xsync {

class BucketMutex {
 public:
  void lock() {
    uint32_t c = kUnlocked;
    if (state_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (int spin = 0; spin < 64; ++spin) {
      c = kUnlocked;
      if (state_.load(std::memory_order_relaxed) == kUnlocked &&
          state_.compare_exchange_weak(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    c = state_.exchange(kContended, std::memory_order_acquire);
    while (c != kUnlocked) {
      state_.wait(kContended, std::memory_order_relaxed);
      c = state_.exchange(kContended, std::memory_order_acquire);
    }
  }

  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kUnlocked = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;
  std::atomic<uint32_t> state_{kUnlocked};
};

}  // namespace ferrox::common::xsync
