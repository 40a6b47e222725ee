// Backoff: exponential back-off with optional jitter; the delay before the next attempt follows
// from the number of attempts made so far.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/time.hpp"

namespace ferrox::component::slowdown {

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, Duration min, Duration max) : Factor(factor), Jitter(jitter), Min(min), Max(max) {}

  // The delay for attempt `n` (from 0): Min·Factor^n, randomised between Min and that with
  // Jitter, kept within [Min, Max].
  Duration ForAttempt(double n) const;
  void Reset() { attempt_.store(0, std::memory_order_relaxed); }
  double Attempt() const { return static_cast<double>(attempt_.load(std::memory_order_relaxed)); }
  void AddAttempt() { attempt_.fetch_add(1, std::memory_order_relaxed); }
  // Counts an attempt and returns the number it had before.
  uint64_t TakeAttempt() { return attempt_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> attempt_{0};

 public:
  double Factor = 0;  // growth per attempt; 0 or less means 2
  bool Jitter = false;
  Duration Min{0};  // 0 or less means 100 ms
  Duration Max{0};  // 0 or less means 10 s
};

}  // namespace ferrox::component::slowdown
