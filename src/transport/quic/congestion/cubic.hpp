// CUBIC with a TCP-friendly Reno estimate and hybrid slow start, or classic Reno; paced.
#pragma once

#include "transport/quic/congestion/pacer.hpp"

namespace ferrox::transport::quic::congestion {

// Sending passes two separate gates: CanSend holds bytes in flight under the window, and
// HasPacingBudget asks the pacer for room for one full datagram. Windows and the threshold are
// byte counts, and the window limits scale with the datagram size. The RTT figures come through
// `rtt_`, a borrowed pointer that stays null until SetRttStatsProvider is called.
class CubicSender final : public Sender {
 public:
  CubicSender(bool reno, int64_t initial_max_datagram, int64_t initial_window, int64_t max_window);

  void SetRttStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  Timestamp TimeUntilSend(int64_t) const override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Timestamp now) const override { return pacer_.Budget(now) >= max_datagram_; }
  // The comparison is strict but looks only at what is already out, so the last packet may
  // overshoot: with a window of 38400, 38399 bytes in flight still allow another datagram.
  bool CanSend(int64_t bytes_in_flight) const override { return bytes_in_flight < window_; }
  int64_t GetCongestionWindow() const override { return window_; }
  void OnPacketSent(Timestamp sent_time, int64_t bytes_in_flight, int64_t pn, int64_t bytes,
                    bool ack_eliciting) override;
  void MaybeExitSlowStart() override;
  void OnPacketAcked(int64_t pn, int64_t acked_bytes, int64_t prior_in_flight, Timestamp event_time) override;
  void OnCongestionEvent(int64_t pn, int64_t lost_bytes, int64_t prior_in_flight) override;
  void SetMaxDatagramSize(int64_t size) override;
  bool InSlowStart() const override { return window_ < ssthresh_; }
  // Recovery lasts until a packet sent after the last cutback is acknowledged. If packet 50 was
  // the newest at the cutback, an ack of 50 still counts as recovery and an ack of 51 ends it.
  bool InRecovery() const override {
    return largest_acked_ != -1 && largest_acked_ <= largest_sent_at_cutback_;
  }

  Bandwidth BandwidthEstimate() const;

 private:
  int64_t MaxWindow() const { return 20000 * max_datagram_; }
  int64_t MinWindow() const { return 2 * max_datagram_; }
  bool HystartShouldExit(int64_t latest_rtt, int64_t min_rtt, int64_t window_packets);
  int64_t CubicWindowAfterAck(int64_t acked, int64_t window, int64_t min_rtt, Timestamp t);

  const RttStats* rtt_ = nullptr;
  bool reno_;
  int64_t largest_sent_ = -1;
  int64_t largest_acked_ = -1;
  int64_t largest_sent_at_cutback_ = -1;
  int64_t window_;
  // No real window reaches this value, so InSlowStart holds until a lower threshold is set.
  int64_t ssthresh_ = (int64_t(1) << 62) - 1;
  int64_t num_acked_packets_ = 0;
  int64_t max_datagram_;
  // HyStart.
  int64_t hs_end_packet_ = 0;
  int64_t hs_last_sent_ = 0;
  bool hs_started_ = false;
  int64_t hs_current_min_rtt_ = 0;
  uint32_t hs_samples_ = 0;
  bool hs_found_ = false;
  // The cubic curve.
  Timestamp epoch_ = 0;
  int64_t last_max_window_ = 0;
  int64_t acked_bytes_count_ = 0;
  int64_t estimated_tcp_window_ = 0;
  int64_t origin_point_window_ = 0;
  uint32_t time_to_origin_ = 0;
  int64_t last_target_window_ = 0;
  Pacer pacer_;
};

}  // namespace ferrox::transport::quic::congestion
