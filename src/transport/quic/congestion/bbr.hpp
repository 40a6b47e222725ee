// The two BBR senders: the second form, driven by delivery-rate samples with a pacer of its own;
// and the first form, whose bandwidth estimate is the window over the smoothed RTT and whose
// pacer is the CUBIC sender's.
#pragma once

#include <random>

#include "transport/quic/congestion/bandwidth_sampler.hpp"
#include "transport/quic/congestion/pacer.hpp"

namespace ferrox::transport::quic::congestion {

// The usual path is startup, drain, then ProbeBw. ProbeRtt can interrupt any of them and returns
// to ProbeBw if the pipe was found full, or else to startup.
enum class BbrMode { kStartup, kDrain, kProbeBw, kProbeRtt };

// Keeps its own round count, bandwidth maximum and minimum RTT, and derives both window and pacing
// rate from them. The RTT statistics are borrowed through a raw pointer, so they must outlive
// their use here; while it is null, defaults apply.
class BbrSender final : public Sender {
 public:
  BbrSender(int64_t initial_max_datagram, int64_t initial_window, int64_t max_window);

  void SetRttStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  Timestamp TimeUntilSend(int64_t) const override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(Timestamp now) const override { return pacer_.Budget(now) >= max_datagram_; }
  bool CanSend(int64_t bytes_in_flight) const override { return bytes_in_flight < GetCongestionWindow(); }
  int64_t GetCongestionWindow() const override;
  void OnPacketSent(Timestamp sent_time, int64_t bytes_in_flight, int64_t pn, int64_t bytes,
                    bool ack_eliciting) override;
  void SetMaxDatagramSize(int64_t size) override;
  void OnCongestionEventEx(int64_t prior_in_flight, Timestamp event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;
  bool InSlowStart() const override { return mode_ == BbrMode::kStartup; }
  bool InRecovery() const override { return recovery_ != 0; }

  Bandwidth PacingRate() const;
  BbrMode Mode() const { return mode_; }

 private:
  int64_t MinRtt() const;
  int64_t TargetWindow(double gain) const;
  void EnterProbeBw(Timestamp t);
  void UpdateGainCycle(Timestamp t, int64_t prior_in_flight, bool has_losses);
  void CheckFullBandwidth(const SendTimeState& last);
  void MaybeExitStartupOrDrain(Timestamp t);
  void MaybeProbeRtt(Timestamp t, bool round_start, bool expired);

  const RttStats* rtt_ = nullptr;
  BbrMode mode_ = BbrMode::kStartup;
  BandwidthSampler sampler_;
  uint64_t round_count_ = 0;
  int64_t last_sent_ = -1;
  // Last packet sent when the current round began; -1 makes the first acknowledgement open a
  // round.
  int64_t round_end_ = -1;
  int64_t loss_events_in_round_ = 0;
  int64_t bytes_lost_in_round_ = 0;
  // Updated with the round count as its clock, so samples age by rounds rather than by time.
  WindowedFilter<Bandwidth, BandwidthGreater> max_bw_{10};
  // In nanoseconds; zero means no sample yet.
  int64_t min_rtt_ = 0;
  Timestamp min_rtt_time_ = 0;
  int64_t window_;
  int64_t initial_window_;
  int64_t max_window_;
  // Floor of the window and the whole window during ProbeRtt. It stays the same when the datagram
  // size changes.
  int64_t min_window_ = 5120;
  // Zero until the first congestion event with a bandwidth estimate; PacingRate supplies a value
  // until then.
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_;
  double window_gain_ = 2.0;
  int cycle_offset_ = 0;
  Timestamp last_cycle_start_ = 0;
  // Set once and not cleared again, so startup is not re-entered after the pipe has been filled.
  bool full_bw_ = false;
  int rounds_without_gain_ = 0;
  Bandwidth bw_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  // Zero while ProbeRtt still waits for the data in flight to fall.
  Timestamp exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_app_limited_ = false;
  bool has_non_app_limited_sample_ = false;
  int recovery_ = 0;  // 0 none, 1 conservation, 2 growth
  int64_t end_recovery_at_ = -1;
  int64_t recovery_window_;
  int64_t max_datagram_;
  // Set on each send, then recomputed at each congestion event by subtracting acknowledged and
  // lost bytes.
  int64_t bytes_in_flight_ = 0;
  std::minstd_rand rand_{std::random_device{}()};
  // Declared last, so the fields its rate callback reads are initialised before it. The callback
  // holds this, which ties the pacer to the address of this object.
  Pacer pacer_;
};

// Shares the mode sequence with BbrSender but has no gain cycle in ProbeBw. Its minimum window
// scales with the datagram size.
class Bbr1Sender final : public Sender {
 public:
  Bbr1Sender(int64_t initial_max_datagram, int64_t initial_window, int64_t initial_recovery_window);

  void SetRttStatsProvider(const RttStats* stats) override { rtt_ = stats; }
  Timestamp TimeUntilSend(int64_t bytes_in_flight) const override;
  bool HasPacingBudget(Timestamp now) const override { return pacer_.Budget(now) >= max_datagram_; }
  bool CanSend(int64_t bytes_in_flight) const override;
  int64_t GetCongestionWindow() const override;
  void OnPacketSent(Timestamp sent_time, int64_t bytes_in_flight, int64_t pn, int64_t bytes,
                    bool ack_eliciting) override;
  void SetMaxDatagramSize(int64_t size) override;
  void OnCongestionEventEx(int64_t prior_in_flight, Timestamp event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;
  bool InSlowStart() const override { return mode_ == BbrMode::kStartup; }
  bool InRecovery() const override { return recovery_ != 0; }

  Bandwidth BandwidthEstimate() const;
  BbrMode Mode() const { return mode_; }
  // The lowest window: four datagrams.
  int64_t MinWindow() const { return 4 * max_datagram_; }

 private:
  int64_t TargetWindow(double gain) const;
  void MaybeProbeRtt(Timestamp t, bool round_start, bool expired);

  const RttStats* rtt_ = nullptr;
  BbrMode mode_ = BbrMode::kStartup;
  // Mutable because the const calls TimeUntilSend and CanSend also record the caller's figure. The
  // congestion event ignores its own in-flight argument and works from this value.
  mutable int64_t bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  uint64_t round_count_ = 0;
  int64_t last_sent_ = 0;
  int64_t round_end_ = 0;
  WindowedFilter<Bandwidth, BandwidthGreater> max_bw_{10, true};
  // Largest excess of acknowledged bytes over what the best bandwidth predicts; added to the
  // target window once the pipe is full.
  WindowedFilter<int64_t, std::greater_equal<int64_t>> max_ack_height_{10, true};
  Timestamp epoch_start_ = 0;
  // Bytes acknowledged since epoch_start_, compared with the expected delivery over the same time.
  int64_t epoch_bytes_ = 0;
  int64_t min_rtt_ = 0;
  Timestamp min_rtt_time_ = 0;
  int64_t window_;
  int64_t initial_window_;
  double high_window_gain_ = 2.77;
  double window_gain_ = 1.0;
  bool full_bw_ = false;
  int rounds_without_gain_ = 0;
  Bandwidth bw_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  Timestamp exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_app_limited_ = false;
  bool has_non_app_limited_sample_ = false;
  // Same three states as in BbrSender: 0 none, 1 conservation, 2 growth.
  int recovery_ = 0;
  int64_t end_recovery_at_ = 0;
  int64_t recovery_window_;
  int64_t max_datagram_;
  // Last for the same reason as in BbrSender: its callback reads the window, mode and RTT fields
  // above.
  Pacer pacer_;
};

}  // namespace ferrox::transport::quic::congestion
