/*
 * Turns acknowledgements and losses into a congestion window and a sending pace for two BBR
 * senders. Each send feeds the pacer and the bandwidth sampler; each congestion event then updates
 * the round count, the bandwidth maximum and the minimum RTT, which step the mode and resize the
 * window. BbrSender applies a gain to both pacing and window, while Bbr1Sender varies only its
 * window gain. Order matters within an event: the sampler's totals are read before it runs, modes
 * change before windows are computed, and BbrSender clears its per-round loss counters last.
 */
#include "transport/quic/congestion/bbr.hpp"

#include <algorithm>

namespace ferrox::transport::quic::congestion {

namespace {
constexpr double kHighGain = 2.885;
// Reciprocal of the startup gain, about 0.347, so draining slows down by the factor that startup
// sped up by.
constexpr double kDrainGain = 1 / 2.885;
constexpr double kProbeBwWindowGain = 2.0;
// Probe above the estimate, drain the queue this left, then cruise for six phases. The gains
// average 1, as (1.25 + 0.75 + 6) / 8, so phases of equal length pace at the estimate overall.
constexpr std::array<double, 8> kPacingGains = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kStartupGrowth = 1.25;
constexpr int kStartupRounds = 3;
constexpr int64_t kMinRttLifetime = 10 * kNanosPerSecond;
// In nanoseconds, so 100 ms; used until a round trip has been measured.
constexpr int64_t kDefaultRtt = 100'000'000;
constexpr int64_t kProbeRttTime = 200'000'000;
constexpr uint64_t kPacerFloor = 65536;
}  // namespace

BbrSender::BbrSender(int64_t initial_max_datagram, int64_t initial_window, int64_t max_window)
    : window_(initial_window),
      initial_window_(initial_window),
      max_window_(max_window),
      pacing_gain_(kHighGain),
      recovery_window_(max_window),
      max_datagram_(initial_max_datagram),
      pacer_(
          [this] {
            // Bandwidth is in bits per second and the pacer works in bytes, hence 0.125. A rate of
            // 8,000,000 gives 1,000,000 bytes per second; 400,000 would give 50,000 and is lifted
            // to the floor of 65,536, so a tiny estimate can't stall sending.
            return std::max<uint64_t>(static_cast<uint64_t>(static_cast<double>(PacingRate()) * 0.125), kPacerFloor);
          },
          1280, 12800) {}

// Prefers the sender's own filtered minimum, then the connection's RTT statistics, then the
// default, so callers have a usable round trip before the first sample.
int64_t BbrSender::MinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_ && rtt_->MinRtt() != 0) return rtt_->MinRtt();
  return kDefaultRtt;
}

// Until a congestion event has set a rate, paces the initial window over one round trip, sped up
// by the startup gain.
Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return static_cast<Bandwidth>(kHighGain * static_cast<double>(BandwidthFromDelta(initial_window_, MinRtt())));
}

// The window is the gain times the bandwidth-delay product: 8 Mbit/s over 50 ms is 50,000 bytes,
// so a gain of 2 asks for 100,000. With no bandwidth sample the product is zero and the initial
// window takes its place.
int64_t BbrSender::TargetWindow(double gain) const {
  const int64_t bdp = BytesFromBandwidth(max_bw_.Best(), MinRtt());
  int64_t w = static_cast<int64_t>(gain * static_cast<double>(bdp));
  if (w == 0) w = static_cast<int64_t>(gain * static_cast<double>(initial_window_));
  return std::max(w, min_window_);
}

// ProbeRtt overrides the stored window without changing it, so the old window is back in force
// once that mode ends. In recovery the smaller of the two windows applies.
int64_t BbrSender::GetCongestionWindow() const {
  if (mode_ == BbrMode::kProbeRtt) return min_window_;
  if (recovery_ != 0) return std::min(window_, recovery_window_);
  return window_;
}

void BbrSender::OnPacketSent(Timestamp sent_time, int64_t bytes_in_flight, int64_t pn, int64_t bytes,
                             bool ack_eliciting) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_ = pn;
  bytes_in_flight_ = bytes_in_flight;
  // Marks a restart from idle. MaybeProbeRtt then ignores an expired minimum RTT at the next
  // event, since the idle spell may be all that aged it.
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, pn, bytes, bytes_in_flight, ack_eliciting);
  const int64_t w = GetCongestionWindow();
  // More than ten datagrams of unused window means the application, not the network, sets the
  // pace; the sampler is told so that low samples from this stretch don't pass for low bandwidth.
  if (bytes_in_flight < w && w - bytes_in_flight > 10 * max_datagram_) sampler_.EnterAppLimited();
}

void BbrSender::SetMaxDatagramSize(int64_t size) {
  if (RejectShrink(max_datagram_, size)) return;
  max_datagram_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BbrSender::EnterProbeBw(Timestamp t) {
  mode_ = BbrMode::kProbeBw;
  window_gain_ = kProbeBwWindowGain;
  // Any phase but the draining one may come first.
  cycle_offset_ = static_cast<int>(std::uniform_int_distribution<int>(0, 9999)(rand_) % 7);
  // The draw gives 0 to 6, and shifting the nonzero values up by one yields 0 or 2 to 7. Index 1,
  // the 0.75 gain, therefore can't start a cycle.
  if (cycle_offset_ != 0) ++cycle_offset_;
  last_cycle_start_ = t;
  pacing_gain_ = kPacingGains[static_cast<size_t>(cycle_offset_)];
}

// Moves to the next gain after about one minimum RTT, with two exceptions that depend on how much
// is in flight.
void BbrSender::UpdateGainCycle(Timestamp t, int64_t prior_in_flight, bool has_losses) {
  bool advance = t - last_cycle_start_ > MinRtt();
  // A probing phase lasts until the higher gain has really filled its larger window, or until
  // losses show that the path is full.
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < TargetWindow(pacing_gain_)) advance = false;
  // A draining phase ends early once the data in flight fits one bandwidth-delay product, as the
  // queue is then gone.
  if (pacing_gain_ < 1 && bytes_in_flight_ <= TargetWindow(1)) advance = true;
  if (!advance) return;
  cycle_offset_ = (cycle_offset_ + 1) % 8;
  last_cycle_start_ = t;
  pacing_gain_ = kPacingGains[static_cast<size_t>(cycle_offset_)];
}

void BbrSender::CheckFullBandwidth(const SendTimeState& last) {
  // An application-limited sample says nothing about whether the path has more to give, so the
  // round counts neither for nor against growth.
  if (last_sample_app_limited_) return;
  const Bandwidth best = max_bw_.Best();
  // Growth means at least 25% over the last baseline: from 100 the maximum must reach 125. The
  // baseline moves only on growth, so slow gains over several rounds can still add up to it. Three
  // rounds without it mark the pipe as full.
  if (best >= static_cast<Bandwidth>(kStartupGrowth * static_cast<double>(bw_at_last_round_))) {
    bw_at_last_round_ = best;
    rounds_without_gain_ = 0;
    return;
  }
  ++rounds_without_gain_;
  if (rounds_without_gain_ >= kStartupRounds) full_bw_ = true;
  // Heavy loss ends startup sooner: at least eight events with losses in the round, and more than
  // 2% of the bytes in flight when the sampled packet was sent. With 100,000 in flight, over 2,000
  // bytes must be lost.
  if (loss_events_in_round_ >= 8 && last.valid && last.bytes_in_flight > 0 && bytes_lost_in_round_ > 0 &&
      bytes_lost_in_round_ > static_cast<int64_t>(0.02 * static_cast<double>(last.bytes_in_flight))) {
    full_bw_ = true;
  }
}

void BbrSender::MaybeExitStartupOrDrain(Timestamp t) {
  if (mode_ == BbrMode::kStartup && full_bw_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = kDrainGain;
    window_gain_ = 2.0;
  }
  // Tested right after the switch above, so one event can pass from startup through drain to
  // ProbeBw if little is in flight.
  if (mode_ == BbrMode::kDrain && TargetWindow(1) >= bytes_in_flight_) EnterProbeBw(t);
}

// Enters ProbeRtt when the minimum RTT has expired, waits for the data in flight to fall to about
// the minimum window, and then stays for at least 200 ms and one round start.
void BbrSender::MaybeProbeRtt(Timestamp t, bool round_start, bool expired) {
  if (expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BbrMode::kProbeRtt) {
    sampler_.EnterAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // The clock starts only once the queue has had a chance to empty; zero in exit_probe_rtt_at_
      // means it isn't running yet.
      if (bytes_in_flight_ < min_window_ + 1452) {
        exit_probe_rtt_at_ = t + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      if (t >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Restamping the minimum RTT prevents it from expiring again at once and sending the
        // sender straight back into ProbeRtt.
        min_rtt_time_ = t;
        if (full_bw_) {
          EnterProbeBw(t);
        } else {
          mode_ = BbrMode::kStartup;
          pacing_gain_ = kHighGain;
          window_gain_ = 2.0;
        }
      }
    }
  }
  // Cleared at every event, so a restart from idle holds off ProbeRtt for one event only.
  exiting_quiescence_ = false;
}

void BbrSender::OnCongestionEventEx(int64_t prior_in_flight, Timestamp t, std::span<const AckedPacket> acked,
                                    std::span<const LostPacket> lost) {
  // Both totals are read before the sampler runs, so the differences taken later cover just this
  // event.
  const int64_t acked_before = sampler_.TotalAcked();
  const int64_t lost_before = sampler_.TotalLost();
  int64_t in_flight = prior_in_flight;
  for (const auto& a : acked) in_flight -= a.bytes;
  for (const auto& l : lost) in_flight -= l.bytes;
  bytes_in_flight_ = in_flight;
  const bool has_losses = !lost.empty();

  bool round_start = false;
  if (!acked.empty()) {
    const int64_t last_acked = acked.back().packet_number;
    // A round ends when a packet sent after its start is acknowledged. If packet 50 was the last
    // one sent when the round began, an acknowledgement of 51 or higher starts the next.
    if (round_end_ == -1 || last_acked > round_end_) {
      ++round_count_;
      round_end_ = last_sent_;
      round_start = true;
    }
    // Recovery is tracked only once the pipe is known to be full; during startup losses count
    // towards CheckFullBandwidth instead.
    if (full_bw_) {
      if (has_losses) end_recovery_at_ = last_sent_;
      if (recovery_ == 0 && has_losses) {
        recovery_ = 1;
        // Zero asks the recovery step below to seed the window from the data in flight. Moving
        // round_end_ forward makes the conservation phase last until a packet sent from now on is
        // acknowledged.
        recovery_window_ = 0;
        round_end_ = last_sent_;
      } else if (recovery_ == 1 && round_start) {
        recovery_ = 2;
      }
      // Each loss pushes end_recovery_at_ forward, so leaving takes a loss-free event that
      // acknowledges a packet sent after the latest loss was seen.
      if (recovery_ != 0 && !has_losses && last_acked > end_recovery_at_) recovery_ = 0;
    }
  }

  const EventSample ev = sampler_.OnCongestionEvent(t, acked, lost, max_bw_.Best(), round_count_);
  if (ev.last_state.valid) {
    last_sample_app_limited_ = ev.last_state.app_limited;
    if (!last_sample_app_limited_) has_non_app_limited_sample_ = true;
  }
  const int64_t newly_acked = sampler_.TotalAcked() - acked_before;
  const int64_t newly_lost = sampler_.TotalLost() - lost_before;
  // An application-limited sample understates the path, so it is used only when it beats the
  // current maximum.
  if (newly_acked > 0 && (!ev.max_app_limited || ev.max_bandwidth > max_bw_.Best())) {
    max_bw_.Update(ev.max_bandwidth, round_count_);
  }
  bool expired = false;
  if (ev.min_rtt > 0) {
    // After ten seconds without a new minimum, the current sample is accepted even if it is
    // higher, which lets the sender follow a path that has become longer.
    expired = min_rtt_ != 0 && t > min_rtt_time_ + kMinRttLifetime;
    if (expired || ev.min_rtt < min_rtt_ || min_rtt_ == 0) {
      min_rtt_ = ev.min_rtt;
      min_rtt_time_ = t;
    }
  }
  if (has_losses) {
    ++loss_events_in_round_;
    bytes_lost_in_round_ += newly_lost;
  }
  if (mode_ == BbrMode::kProbeBw) UpdateGainCycle(t, prior_in_flight, has_losses);
  if (round_start && !full_bw_) CheckFullBandwidth(ev.last_state);
  MaybeExitStartupOrDrain(t);
  MaybeProbeRtt(t, round_start, expired);

  // Pacing rate.
  if (const Bandwidth best = max_bw_.Best(); best != 0) {
    const auto target = static_cast<Bandwidth>(pacing_gain_ * static_cast<double>(best));
    // Once the pipe is full the rate follows the gain both up and down. Before that it can only
    // rise, so a weak sample can't slow startup.
    if (full_bw_) {
      pacing_rate_ = target;
    } else if (pacing_rate_ == 0 && rtt_ && rtt_->MinRtt() != 0) {
      pacing_rate_ = BandwidthFromDelta(initial_window_, rtt_->MinRtt());
    } else {
      pacing_rate_ = std::max(pacing_rate_, target);
    }
  }
  // Window.
  if (mode_ != BbrMode::kProbeRtt) {
    int64_t target = TargetWindow(window_gain_);
    // With a full pipe the window grows by the acknowledged bytes up to the target, and drops to
    // the target at once when above it. The ack height leaves room for acknowledgements that
    // arrive in bunches.
    if (full_bw_) {
      target += sampler_.AckHeightBest();
      window_ = std::min(target, window_ + newly_acked);
    } else if (window_ < target || sampler_.TotalAcked() < initial_window_) {
      window_ += newly_acked;
    }
    window_ = std::clamp(window_, min_window_, max_window_);
  }
  // Recovery window.
  if (recovery_ != 0) {
    if (recovery_window_ == 0) {
      recovery_window_ = std::max(bytes_in_flight_ + newly_acked, min_window_);
    } else {
      // From 20,000 with 3,000 lost, the window falls to 17,000; in the growth phase 2,400
      // acknowledged bytes lift it to 19,400. The next step keeps it from dropping below what is
      // in flight plus what was just acknowledged.
      recovery_window_ = newly_lost > recovery_window_ ? max_datagram_ : recovery_window_ - newly_lost;
      if (recovery_ == 2) recovery_window_ += newly_acked;
      recovery_window_ = std::max({recovery_window_, bytes_in_flight_ + newly_acked, min_window_});
    }
  }
  if (!acked.empty()) {
    sampler_.RemoveObsolete(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsolete(lost.back().packet_number + 1);
  }
  if (round_start) {
    loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

// ---------------------------------------------------------------------------------------------

Bbr1Sender::Bbr1Sender(int64_t initial_max_datagram, int64_t initial_window, int64_t initial_recovery_window)
    : window_(initial_window),
      initial_window_(initial_window),
      recovery_window_(initial_recovery_window),
      max_datagram_(initial_max_datagram),
      pacer_(
          [this] {
            const Bandwidth bw = BandwidthEstimate();
            // The infinite value is a marker and must pass through unscaled. Other rates go from
            // bits to bytes with a 5/4 margin: 8,000,000 becomes 1,250,000.
            if (bw == kInfiniteBandwidth) return kInfiniteBandwidth;
            return ((bw >> 3) * 5) >> 2;
          },
          1252, -1) {
  pacer_.SetMaxDatagramSize(initial_max_datagram);
}

// Infinite until a smoothed RTT exists, which leaves early sending unpaced and makes TargetWindow
// fall back to the initial window.
Bandwidth Bbr1Sender::BandwidthEstimate() const {
  if (!rtt_ || rtt_->SmoothedRtt() == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(GetCongestionWindow(), rtt_->SmoothedRtt());
}

Timestamp Bbr1Sender::TimeUntilSend(int64_t bytes_in_flight) const {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

bool Bbr1Sender::CanSend(int64_t bytes_in_flight) const {
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

int64_t Bbr1Sender::GetCongestionWindow() const {
  if (mode_ == BbrMode::kProbeRtt) return MinWindow();
  if (recovery_ != 0) return std::min(window_, recovery_window_);
  return window_;
}

int64_t Bbr1Sender::TargetWindow(double gain) const {
  const int64_t rtt = min_rtt_ > 0 ? min_rtt_ : kDefaultRtt;
  const Bandwidth bw = BandwidthEstimate();
  int64_t w = 0;
  if (bw != kInfiniteBandwidth) {
    w = static_cast<int64_t>(gain * static_cast<double>(BytesFromBandwidth(bw, rtt)));
  }
  if (w == 0) w = static_cast<int64_t>(gain * static_cast<double>(initial_window_));
  return std::max(w, MinWindow());
}

void Bbr1Sender::OnPacketSent(Timestamp sent_time, int64_t bytes_in_flight, int64_t pn, int64_t bytes,
                              bool ack_eliciting) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_ = pn;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0 && sampler_.AppLimited()) exiting_quiescence_ = true;
  // Starts the aggregation epoch at the first send; otherwise the first expected byte count would
  // span all the time since zero.
  if (epoch_start_ == 0) epoch_start_ = sent_time;
  sampler_.OnPacketSent(sent_time, pn, bytes, bytes_in_flight, ack_eliciting);
}

void Bbr1Sender::SetMaxDatagramSize(int64_t size) {
  if (RejectShrink(max_datagram_, size)) return;
  // Checked before max_datagram_ changes, because MinWindow depends on it. A window resting at
  // 4,800 with datagrams of 1,200 moves to 5,600 when they grow to 1,400.
  const bool at_min = window_ == MinWindow();
  max_datagram_ = size;
  if (at_min) window_ = MinWindow();
  pacer_.SetMaxDatagramSize(size);
}

void Bbr1Sender::MaybeProbeRtt(Timestamp t, bool round_start, bool expired) {
  if (expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BbrMode::kProbeRtt) {
    sampler_.EnterAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      // One datagram of slack, since the data in flight may not land exactly on the minimum
      // window.
      if (bytes_in_flight_ < MinWindow() + max_datagram_) {
        exit_probe_rtt_at_ = t + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      if (t >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_time_ = t;
        if (full_bw_) {
          mode_ = BbrMode::kProbeBw;
          window_gain_ = kProbeBwWindowGain;
        } else {
          mode_ = BbrMode::kStartup;
          window_gain_ = high_window_gain_;
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void Bbr1Sender::OnCongestionEventEx(int64_t, Timestamp t, std::span<const AckedPacket> acked,
                                     std::span<const LostPacket> lost) {
  const int64_t acked_before = sampler_.TotalAcked();
  int64_t lost_bytes = 0;
  for (const auto& l : lost) {
    sampler_.OnPacketLost(l.packet_number, l.bytes, true);
    lost_bytes += l.bytes;
  }
  const bool has_losses = !lost.empty();
  bool round_start = false;
  bool expired = false;
  if (!acked.empty()) {
    const int64_t last_acked = acked.back().packet_number;
    if (round_end_ == 0 || last_acked > round_end_) {
      round_end_ = last_acked;
      ++round_count_;
      round_start = true;
    }
    // Bandwidth filter and minimum RTT.
    int64_t sample_rtt = 0;
    for (const auto& a : acked) {
      const BandwidthSample s = sampler_.OnPacketAcked(t, a.packet_number, true);
      last_sample_app_limited_ = s.state.app_limited;
      if (!s.state.app_limited) has_non_app_limited_sample_ = true;
      if (!s.state.app_limited || s.bandwidth > BandwidthEstimate()) max_bw_.Update(s.bandwidth, round_count_);
      if (s.rtt > 0 && (sample_rtt == 0 || s.rtt < sample_rtt)) sample_rtt = s.rtt;
    }
    if (sample_rtt > 0) {
      expired = min_rtt_ > 0 && t > min_rtt_time_ + kMinRttLifetime;
      if (expired || sample_rtt < min_rtt_ || min_rtt_ == 0) {
        min_rtt_ = sample_rtt;
        min_rtt_time_ = t;
      }
    }
    // Recovery.
    if (has_losses) end_recovery_at_ = last_sent_;
    if (recovery_ == 0 && has_losses) {
      recovery_ = 1;
      recovery_window_ = 0;
      round_end_ = last_sent_;
    } else if (recovery_ == 1 && round_start) {
      recovery_ = 2;
    }
    if (recovery_ != 0 && !has_losses && end_recovery_at_ < last_sent_) recovery_ = 0;
    // Acknowledgement aggregation.
    const int64_t n = sampler_.TotalAcked() - acked_before;
    const int64_t expected = BytesFromBandwidth(max_bw_.Best(), t - epoch_start_);
    // The epoch restarts when delivery has not outrun the best bandwidth. Otherwise the excess is
    // recorded: with 12,000 bytes counted, 10,000 expected and 3,000 new, the count becomes 15,000
    // and the height 5,000.
    if (epoch_bytes_ <= expected) {
      epoch_bytes_ = n;
      epoch_start_ = t;
    } else {
      epoch_bytes_ += n;
      max_ack_height_.Update(epoch_bytes_ - expected, round_count_);
    }
  }
  if (round_start && !full_bw_ && !last_sample_app_limited_) {
    const Bandwidth est = BandwidthEstimate();
    if (est >= static_cast<Bandwidth>(kStartupGrowth * static_cast<double>(bw_at_last_round_))) {
      bw_at_last_round_ = est;
      rounds_without_gain_ = 0;
    } else if (++rounds_without_gain_ >= kStartupRounds) {
      full_bw_ = true;
    }
  }
  if (mode_ == BbrMode::kStartup && full_bw_) {
    mode_ = BbrMode::kDrain;
    window_gain_ = high_window_gain_;
  }
  if (mode_ == BbrMode::kDrain && TargetWindow(1) >= bytes_in_flight_) {
    mode_ = BbrMode::kProbeBw;
    window_gain_ = kProbeBwWindowGain;
  }
  MaybeProbeRtt(t, round_start, expired);

  const int64_t a = sampler_.TotalAcked() - acked_before;
  if (mode_ != BbrMode::kProbeRtt) {
    int64_t target = TargetWindow(window_gain_);
    if (full_bw_) {
      target += max_ack_height_.Best();
      window_ = std::min(target, window_ + a);
    } else if (window_ < target || sampler_.TotalAcked() < initial_window_) {
      window_ += a;
    }
    window_ = std::clamp(window_, MinWindow(), 10000 * max_datagram_);
  }
  if (recovery_ != 0) {
    // The first event of recovery seeds the window from the data in flight; later ones subtract
    // losses and, in the growth phase, add acknowledged bytes.
    if (recovery_window_ == 0) {
      recovery_window_ = bytes_in_flight_ + a;
    } else {
      recovery_window_ = lost_bytes > recovery_window_ ? max_datagram_ : recovery_window_ - lost_bytes;
      if (recovery_ == 2) recovery_window_ += a;
      recovery_window_ = std::max(recovery_window_, bytes_in_flight_ + a);
    }
    recovery_window_ = std::max(recovery_window_, MinWindow());
  }
}

}  // namespace ferrox::transport::quic::congestion
