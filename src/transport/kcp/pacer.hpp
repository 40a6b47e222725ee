// The send rate limit of a KCP session (`ratelimit`, bytes per second on the wire): every packet
// leaves no earlier than the moment at which the packets before it, sent at the limit, are through.
// A quiet spell banks nothing, so the limit also holds for the first second after one; the packet
// that finds the line free leaves at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/time.hpp"

namespace ferrox::transport::kcp {

class Pacer {
 public:
  // 0: no limit.
  explicit Pacer(uint64_t bytes_per_second = 0) : rate_(bytes_per_second) {}

  bool Limited() const { return rate_ > 0; }

  // How long a packet of `size` bytes, ready at monotonic time `now`, waits before it leaves; books
  // its time on the line. Called by the one sending task.
  Duration Take(Duration now, size_t size) {
    const Duration start = std::max(now, free_at_);
    const uint64_t ns = static_cast<uint64_t>(size) * 1'000'000'000ULL / rate_;
    free_at_ = start + std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
    return start - now;
  }

 private:
  uint64_t rate_;
  Duration free_at_{0};
};

}  // namespace ferrox::transport::kcp
