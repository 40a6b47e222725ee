// The wait between retries of a failing accept or datagram read while the socket is still open: a
// loop that retried at once would spin on errors such as EMFILE. Waits go through the clock seam.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/clock.hpp"
#include "base/task.hpp"

namespace ferrox::listener {

class Backoff {
 public:
  static constexpr Duration kFirst = std::chrono::milliseconds(5);
  static constexpr Duration kMax = std::chrono::seconds(1);

  // Waits the current delay and doubles it for the next failure, up to kMax.
  Task<void> Wait() {
    const Duration d = next_;
    next_ = std::min(next_ * 2, kMax);
    co_await SleepFor(d);
  }
  // After a success the next failure waits kFirst again.
  void Reset() { next_ = kFirst; }

 private:
  Duration next_ = kFirst;
};

}  // namespace ferrox::listener
