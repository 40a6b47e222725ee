// One swappable shared value: readers take the current reference, a writer replaces it whole.
//
// A small mutex, not std::atomic<std::shared_ptr>: the standard library we build with releases that
// one's internal lock after a load without ordering it before the next store, a race that
// ThreadSanitizer reports. Reads are for once per connection or per configuration, not per packet.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace ferrox::common::atomic {

template <typename T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<T> initial) : ptr_(std::move(initial)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return ptr_;
  }
  void Store(std::shared_ptr<T> p) {
    std::unique_lock lock(mu_);
    std::swap(ptr_, p);
    lock.unlock();  // the old value, when this held its last reference, goes outside the lock
  }
  // Stores `desired` only while the slot still holds `expected`.
  bool CompareAndSwap(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::unique_lock lock(mu_);
    if (ptr_ != expected) return false;
    std::swap(ptr_, desired);
    lock.unlock();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
};

}  // namespace ferrox::common::atomic
