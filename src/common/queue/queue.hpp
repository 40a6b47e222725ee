// Queue: a first-in-first-out list guarded by its own reader-writer lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace ferrox::common::queue {

template <typename T>
class Queue {
 public:
  // An empty queue with room for `size` items.
  explicit Queue(int64_t size = 0) { items_.reserve(size > 0 ? static_cast<size_t>(size) : 0); }

  // Appends the items in order.
  template <typename... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lock(lock_);
      (items_.push_back(std::forward<Items>(items)), ...);
    }
  }

  // Removes and returns the oldest item; an empty queue gives T{}.
  T Pop() {
    std::unique_lock lock(lock_);
    if (items_.empty()) return T{};
    T x = std::move(items_.front());
    items_.erase(items_.begin());
    return x;
  }

  // The newest item without removing it; an empty queue gives T{}.
  T Last() const {
    std::shared_lock lock(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // All items, oldest first, independent of later changes.
  std::vector<T> Copy() const {
    std::shared_lock lock(lock_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  int64_t Len() const {
    std::shared_lock lock(lock_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  std::vector<T> items_;
  mutable std::shared_mutex lock_;
};

}  // namespace ferrox::common::queue
