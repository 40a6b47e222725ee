// The token-bucket pacer our senders share: a budget of bytes that refills at the sender's rate,
// holds at most 2 ms of it (at least ten datagrams), and tells when the next datagram may leave.
#pragma once

#include <cstdint>
#include <functional>

#include "transport/quic/congestion/sender.hpp"

namespace ferrox::transport::quic::congestion {

class Pacer {
 public:
  // `rate` gives bytes per second at each use; kInfiniteBandwidth means no limit. A negative
  // initial budget starts with a full burst.
  Pacer(std::function<uint64_t()> rate, int64_t max_datagram, int64_t initial_budget)
      : rate_(std::move(rate)), max_datagram_(max_datagram), budget_at_last_sent_(initial_budget) {
    if (budget_at_last_sent_ < 0) budget_at_last_sent_ = MaxBurstSize();
  }

  int64_t MaxBurstSize() const;
  int64_t Budget(Timestamp now) const;
  void SentPacket(Timestamp t, int64_t bytes);
  Timestamp TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { max_datagram_ = size; }
  int64_t MaxDatagramSize() const { return max_datagram_; }

 private:
  std::function<uint64_t()> rate_;
  int64_t max_datagram_;
  int64_t budget_at_last_sent_;
  Timestamp last_sent_time_ = 0;
};

// Converts between byte counts, bandwidths (bits per second) and nanosecond spans.
inline Bandwidth BandwidthFromDelta(int64_t bytes, int64_t nanos) {
  // In 128 bits: a few GB at nanosecond scale overflows 64.
  return static_cast<Bandwidth>(static_cast<unsigned __int128>(bytes) * kNanosPerSecond /
                                static_cast<unsigned __int128>(nanos) * 8);
}
inline int64_t BytesFromBandwidth(Bandwidth bw, int64_t nanos) {
  // In 128 bits: a rate of some hundred Mbit/s over a span of seconds overflows 64.
  return static_cast<int64_t>(static_cast<__int128>(bw) * nanos / (8 * kNanosPerSecond));
}

// Reports a sender asked to shrink its datagram size, which the contract rules out; true when the
// request must be ignored.
bool RejectShrink(int64_t from, int64_t to);

}  // namespace ferrox::transport::quic::congestion
