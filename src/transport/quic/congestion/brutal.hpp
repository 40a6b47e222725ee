// The fixed-rate sender: no probing, a window of 1.5 round trips at the configured rate, both
// raised by the share of packets lost in the last seconds (at most by 1/0.8).
#pragma once

#include <array>

#include "transport/quic/congestion/pacer.hpp"

namespace ferrox::transport::quic::congestion {

class BrutalSender final : public Sender {
 public:
  // `bytes_per_second` > 0.
  explicit BrutalSender(uint64_t bytes_per_second);

  void SetRttStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  Timestamp TimeUntilSend(int64_t) const override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Timestamp now) const override { return pacer_.Budget(now) >= max_datagram_; }
  bool CanSend(int64_t bytes_in_flight) const override { return bytes_in_flight < GetCongestionWindow(); }
  int64_t GetCongestionWindow() const override;
  void OnPacketSent(Timestamp sent_time, int64_t, int64_t, int64_t bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes);
  }
  void SetMaxDatagramSize(int64_t size) override {
    max_datagram_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void OnCongestionEventEx(int64_t prior_in_flight, Timestamp event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;

  double AckRate() const { return ack_rate_; }

 private:
  struct Slot {
    int64_t second = 0;
    uint64_t acked = 0;
    uint64_t lost = 0;
  };
  void UpdateAckRate(int64_t second);

  const RttStats* rtt_ = nullptr;
  uint64_t bps_;
  int64_t max_datagram_ = 1252;
  std::array<Slot, 5> slots_{};
  double ack_rate_ = 1.0;
  Pacer pacer_;
};

}  // namespace ferrox::transport::quic::congestion
