/*
 * Grows and cuts a loss-based window, as CUBIC or as Reno depending on a flag, and paces at the
 * window over the smoothed RTT. Acknowledgements widen the window in slow start, which ends when
 * HyStart sees the delay rise or a loss sets the threshold; after that the chosen algorithm takes
 * over. A loss cuts the window once per batch of packets sent and clears the epoch, so the next
 * acknowledgement starts a new cubic curve.
 */
#include "transport/quic/congestion/cubic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ferrox::transport::quic::congestion {

namespace {
constexpr int64_t kCubeFactor = 2'095'105;  // 2^40 / 410 / 1280
constexpr int64_t kCubeScale = 524'800;     // 410 * 1280
constexpr int64_t kCubicSegment = 1280;
constexpr float kBeta = 0.7f;               // (n - 1 + 0.7) / n, n = 1
constexpr float kBetaLastMax = 0.85f;       // (n - 1 + 0.85) / n
constexpr double kRenoBeta = 0.7;
}  // namespace

CubicSender::CubicSender(bool reno, int64_t initial_max_datagram, int64_t initial_window, int64_t)
    : reno_(reno),
      window_(initial_window),
      max_datagram_(initial_max_datagram),
      pacer_(
          [this] {
            const Bandwidth bw = BandwidthEstimate();
            if (bw == kInfiniteBandwidth) return kInfiniteBandwidth;
            return ((bw >> 3) * 5) >> 2;  // bytes per second with a 5/4 margin
          },
          1252, -1) {
  pacer_.SetMaxDatagramSize(initial_max_datagram);
}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (!rtt_ || rtt_->SmoothedRtt() == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(window_, rtt_->SmoothedRtt());
}

void CubicSender::OnPacketSent(Timestamp sent_time, int64_t, int64_t pn, int64_t bytes, bool ack_eliciting) {
  pacer_.SentPacket(sent_time, bytes);
  // Only ack-eliciting packets move the marks that delimit HyStart rounds and loss cutbacks.
  if (!ack_eliciting) return;
  largest_sent_ = pn;
  hs_last_sent_ = pn;
}

bool CubicSender::HystartShouldExit(int64_t latest_rtt, int64_t min_rtt, int64_t window_packets) {
  if (!hs_started_) {
    hs_end_packet_ = hs_last_sent_;
    hs_current_min_rtt_ = 0;
    hs_samples_ = 0;
    hs_started_ = true;
  }
  if (hs_found_) return true;
  ++hs_samples_;
  if (hs_samples_ <= 8 && (hs_current_min_rtt_ == 0 || hs_current_min_rtt_ > latest_rtt)) {
    hs_current_min_rtt_ = latest_rtt;
  }
  if (hs_samples_ == 8) {
    // Delay has risen when the lowest of the round's first eight samples exceeds the minimum RTT
    // by an eighth, held between 4 and 16 ms. With a minimum of 80 ms the margin is 10 ms, so the
    // lowest must be above 90.
    int64_t threshold_us = (min_rtt / 1000) >> 3;
    threshold_us = std::clamp<int64_t>(threshold_us, 4000, 16000);
    if (hs_current_min_rtt_ > min_rtt + threshold_us * 1000) hs_found_ = true;
  }
  return window_packets >= 16 && hs_found_;
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || !rtt_) return;
  if (HystartShouldExit(rtt_->LatestRtt(), rtt_->MinRtt(), window_ / max_datagram_)) ssthresh_ = window_;
}

int64_t CubicSender::CubicWindowAfterAck(int64_t acked, int64_t window, int64_t min_rtt, Timestamp t) {
  acked_bytes_count_ += acked;
  if (epoch_ == 0) {
    epoch_ = t;
    acked_bytes_count_ = acked;
    estimated_tcp_window_ = window;
    if (last_max_window_ <= window) {
      time_to_origin_ = 0;
      origin_point_window_ = window;
    } else {
      // Time needed to climb back to the old maximum, in units of 1/1024 second. A gap of 128,000
      // bytes gives 6448, about 6.3 seconds.
      time_to_origin_ = static_cast<uint32_t>(std::cbrt(static_cast<double>(kCubeFactor * (last_max_window_ - window))));
      origin_point_window_ = last_max_window_;
    }
  }
  // Adding the minimum RTT aims for the window due one round trip ahead, in the same 1/1024 second
  // units.
  const int64_t elapsed = (((t + min_rtt - epoch_) / 1000) << 10) / 1'000'000;
  const int64_t offset = std::llabs(static_cast<int64_t>(time_to_origin_) - elapsed);
  // Distance from the plateau in bytes: one second away, an offset of 1024, gives 512.
  const int64_t delta = (offset * offset * offset * kCubeScale) >> 40;
  int64_t target = elapsed > static_cast<int64_t>(time_to_origin_) ? origin_point_window_ + delta
                                                                     : origin_point_window_ - delta;
  // Limits growth to half the bytes just acknowledged, however steep the curve is.
  target = std::min(target, window + acked_bytes_count_ / 2);
  const float alpha = 3.0f * 1 * 1 * (1 - kBeta) / (1 + kBeta);
  estimated_tcp_window_ += static_cast<int64_t>(static_cast<float>(acked_bytes_count_) * alpha *
                                                static_cast<float>(kCubicSegment) /
                                                static_cast<float>(estimated_tcp_window_));
  acked_bytes_count_ = 0;
  last_target_window_ = target;
  // The Reno-like estimate wins where the cubic curve is flatter, so CUBIC doesn't grow more
  // slowly than that estimate.
  return std::max(target, estimated_tcp_window_);
}

void CubicSender::OnPacketAcked(int64_t pn, int64_t acked_bytes, int64_t prior_in_flight, Timestamp event_time) {
  largest_acked_ = std::max(largest_acked_, pn);
  if (InRecovery()) return;
  // Grow only while the window is what holds the sender back.
  const bool slow = InSlowStart();
  const bool limited = prior_in_flight >= window_ || (slow && prior_in_flight > window_ / 2) ||
                       window_ - prior_in_flight <= 3 * max_datagram_;
  if (!limited) {
    // Time spent without filling the window must not count as progress along the curve, so the
    // epoch restarts.
    epoch_ = 0;
  } else if (window_ < MaxWindow()) {
    if (slow) {
      window_ += max_datagram_;
    } else if (reno_) {
      // One datagram is added per window's worth of acknowledged packets, about one per round
      // trip.
      if (++num_acked_packets_ >= window_ / max_datagram_) {
        window_ += max_datagram_;
        num_acked_packets_ = 0;
      }
    } else {
      window_ = std::min(MaxWindow(), CubicWindowAfterAck(acked_bytes, window_, rtt_ ? rtt_->MinRtt() : 0, event_time));
    }
  }
  if (InSlowStart() && pn > hs_end_packet_) hs_started_ = false;
}

void CubicSender::OnCongestionEvent(int64_t pn, int64_t, int64_t) {
  // Packets sent before the last cutback belong to the same loss episode and must not cut the
  // window again.
  if (pn <= largest_sent_at_cutback_) return;
  if (reno_) {
    window_ = static_cast<int64_t>(static_cast<double>(window_) * kRenoBeta);
  } else {
    // A loss below the previous maximum suggests that less bandwidth is available, so a lower one
    // is remembered. At a window of 100,000 and a maximum of 120,000, about 85,000 is stored and
    // the window drops to about 70,000. The maximum must be taken before the cut.
    if (window_ + kCubicSegment < last_max_window_) {
      last_max_window_ = static_cast<int64_t>(kBetaLastMax * static_cast<float>(window_));
    } else {
      last_max_window_ = window_;
    }
    epoch_ = 0;
    window_ = static_cast<int64_t>(static_cast<float>(window_) * kBeta);
  }
  window_ = std::max(window_, MinWindow());
  ssthresh_ = window_;
  largest_sent_at_cutback_ = largest_sent_;
  num_acked_packets_ = 0;
}

void CubicSender::SetMaxDatagramSize(int64_t size) {
  if (RejectShrink(max_datagram_, size)) return;
  if (window_ == 2 * max_datagram_) window_ = 2 * size;
  max_datagram_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace ferrox::transport::quic::congestion
