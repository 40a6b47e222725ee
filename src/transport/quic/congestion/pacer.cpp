/*
 * Computes the byte budget lazily: no timer refills it, and each query adds what the rate has
 * earned since the last send. SentPacket settles that budget and stamps the time, and Budget and
 * TimeUntilSend both work from those two values.
 */
#include "transport/quic/congestion/pacer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "log/log.hpp"

namespace ferrox::transport::quic::congestion {

int64_t Pacer::MaxBurstSize() const {
  const uint64_t rate = rate_();
  const int64_t floor = 10 * max_datagram_;
  if (rate == kInfiniteBandwidth) return floor;
  // At 125,000,000 bytes per second 2 ms is 250,000 bytes; at 1,000,000 it is only 2000, so with
  // 1200-byte datagrams the floor of 12,000 applies.
  const auto burst = static_cast<int64_t>(static_cast<unsigned __int128>(rate) * 2'000'000 / kNanosPerSecond);
  return std::max(burst, floor);
}

int64_t Pacer::Budget(Timestamp now) const {
  const int64_t burst = MaxBurstSize();
  if (last_sent_time_ == 0) return burst;
  const uint64_t rate = rate_();
  if (rate == kInfiniteBandwidth) return burst;
  // A long quiet gap at a high rate must not wrap: the product is taken in 128 bits.
  const auto add = static_cast<unsigned __int128>(rate) * static_cast<uint64_t>(std::max<int64_t>(now - last_sent_time_, 0)) /
                   kNanosPerSecond;
  const unsigned __int128 total = add + static_cast<uint64_t>(std::max<int64_t>(budget_at_last_sent_, 0));
  return total >= static_cast<unsigned __int128>(burst) ? burst : static_cast<int64_t>(total);
}

// A packet larger than the budget leaves zero, not a debt.
void Pacer::SentPacket(Timestamp t, int64_t bytes) {
  budget_at_last_sent_ = std::max<int64_t>(Budget(t) - bytes, 0);
  last_sent_time_ = t;
}

Timestamp Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_) return 0;
  const uint64_t rate = rate_();
  // A zero rate would divide by zero below, so the caller is told to look again 1 ms after the
  // last send.
  if (rate == kInfiniteBandwidth || rate == 0) return rate == 0 ? last_sent_time_ + 1'000'000 : 0;
  const double delay =
      std::ceil(static_cast<double>(max_datagram_ - budget_at_last_sent_) * 1e9 / static_cast<double>(rate));
  // Waits are at least 1 ms: 1200 missing bytes at 600,000 per second take 2 ms, but at 12,000,000
  // the computed 0.1 ms is raised to 1 ms.
  return last_sent_time_ + std::max<int64_t>(1'000'000, static_cast<int64_t>(delay));
}

bool RejectShrink(int64_t from, int64_t to) {
  if (to >= from) return false;
  log::Errorln("congestion BUG: decreased max datagram size from {} to {}", from, to);
  return true;
}

}  // namespace ferrox::transport::quic::congestion
