// Deque: a double-ended queue on a power-of-two ring buffer. Not synchronised: its owner locks
// around it. The ring grows by doubling when full and halves when it falls to a quarter full,
// never below its minimum (8). Vacated slots are reset so that the deque keeps nothing alive.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ferrox::common::deque {

inline constexpr int64_t kMinCapacity = 8;

template <typename T>
class Deque {
 public:
  int64_t Len() const { return count_; }
  // The ring's length, for tests.
  int64_t Cap() const { return static_cast<int64_t>(buf_.size()); }

  void PushBack(T x) {
    Grow();
    buf_[tail_] = std::move(x);
    tail_ = Next(tail_);
    ++count_;
  }

  // Removes and returns the oldest element. Calling it on an empty deque is a contract violation
  // (std::logic_error).
  T PopFront() {
    if (count_ <= 0) throw std::logic_error("deque: PopFront() called on empty queue");
    T x = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    Shrink();
    return x;
  }

  // Removes and returns the newest element (contract as PopFront).
  T PopBack() {
    if (count_ <= 0) throw std::logic_error("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T x = std::exchange(buf_[tail_], T{});
    --count_;
    Shrink();
    return x;
  }

  // Exchanges the elements at positions i and j counted from the front.
  void Swap(int64_t i, int64_t j) {
    CheckIndex(i);
    CheckIndex(j);
    if (i == j) return;
    std::swap(buf_[(head_ + i) & Mask()], buf_[(head_ + j) & Mask()]);
  }

  // Empties every occupied slot; the ring keeps its length.
  void Clear() {
    if (count_ == 0) return;
    for (int64_t k = 0, h = head_; k < count_; ++k, h = Next(h)) buf_[h] = T{};
    head_ = tail_ = count_ = 0;
  }

 private:
  int64_t Mask() const { return Cap() - 1; }
  int64_t Next(int64_t i) const { return (i + 1) & Mask(); }
  int64_t Prev(int64_t i) const { return (i - 1) & Mask(); }

  void CheckIndex(int64_t i) const {
    if (i < 0 || i >= count_) throw std::out_of_range(fmt::format("deque: index out of range {} with length {}", i, count_));
  }

  void Grow() {
    if (count_ != Cap()) return;
    if (Cap() == 0) {
      if (min_cap_ == 0) min_cap_ = kMinCapacity;
      buf_.assign(static_cast<size_t>(min_cap_), T{});
      return;
    }
    Resize(count_ * 2);
  }

  void Shrink() {
    if (Cap() > min_cap_ && Cap() == 4 * count_) Resize(2 * count_);
  }

  void Resize(int64_t n) {
    std::vector<T> next(static_cast<size_t>(n));
    for (int64_t k = 0, h = head_; k < count_; ++k, h = Next(h)) next[k] = std::move(buf_[h]);
    buf_ = std::move(next);
    head_ = 0;
    tail_ = count_ & Mask();
  }

  std::vector<T> buf_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
  int64_t count_ = 0;
  int64_t min_cap_ = 0;
};

}  // namespace ferrox::common::deque
