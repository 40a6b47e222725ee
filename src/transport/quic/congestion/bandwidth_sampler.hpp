// The delivery-rate sampler both BBR senders build on: the connection's totals recorded with every
// sent packet, turned into a bandwidth and RTT sample when the packet is acknowledged, plus the
// windowed maximum filter and the acknowledgement-aggregation tracker.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "transport/quic/congestion/sender.hpp"

namespace ferrox::transport::quic::congestion {

// Kathleen Nichols' windowed filter over rounds: the best, second and third best samples.
template <typename T, typename Greater>
class WindowedFilter {
 public:
  explicit WindowedFilter(uint64_t window, bool zero_round_is_empty = false)
      : window_(window), zero_round_is_empty_(zero_round_is_empty) {}

  void Update(T s, uint64_t t) {
    Greater ge;
    if (Empty() || ge(s, est_[0].sample) || t - est_[2].time > window_) {
      est_.fill({s, t});
      return;
    }
    if (ge(s, est_[1].sample)) {
      est_[1] = est_[2] = {s, t};
    } else if (ge(s, est_[2].sample)) {
      est_[2] = {s, t};
    }
    if (t - est_[0].time > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {s, t};
      if (t - est_[0].time > window_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    if (est_[1].sample == est_[0].sample && t - est_[1].time > window_ / 4) {
      est_[1] = est_[2] = {s, t};
      return;
    }
    if (est_[2].sample == est_[1].sample && t - est_[2].time > window_ / 2) est_[2] = {s, t};
  }
  T Best() const { return est_[0].sample; }

 private:
  bool Empty() const { return zero_round_is_empty_ ? est_[0].time == 0 : est_[0].sample == T{}; }
  struct Entry {
    T sample{};
    uint64_t time = 0;
  };
  uint64_t window_;
  bool zero_round_is_empty_;
  std::array<Entry, 3> est_{};
};

struct SendTimeState {
  bool valid = false;
  bool app_limited = false;
  int64_t total_sent = 0;
  int64_t total_acked = 0;
  int64_t total_lost = 0;
  int64_t bytes_in_flight = 0;
};

struct SentPacketState {
  Timestamp sent_time = 0;
  int64_t size = 0;
  int64_t total_sent_at_last_acked = 0;
  Timestamp last_acked_sent_time = 0;
  Timestamp last_acked_ack_time = 0;
  SendTimeState state;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  int64_t rtt = 0;  // 0: none
  SendTimeState state;
};

struct EventSample {
  Bandwidth max_bandwidth = 0;
  bool max_app_limited = false;
  int64_t min_rtt = 0;  // 0: none
  SendTimeState last_state;
  int64_t extra_acked = 0;
};

class BandwidthSampler {
 public:
  void OnPacketSent(Timestamp t, int64_t pn, int64_t bytes, int64_t in_flight, bool ack_eliciting);
  // Processes one acknowledgement frame (second form).
  EventSample OnCongestionEvent(Timestamp ack_time, std::span<const AckedPacket> acked,
                                std::span<const LostPacket> lost, Bandwidth best, uint64_t round);
  // One acknowledged packet (the state stays unless `forget`).
  BandwidthSample OnPacketAcked(Timestamp ack_time, int64_t pn, bool forget);
  // One lost packet; its send state when still held (the state stays unless `forget`).
  std::optional<SendTimeState> OnPacketLost(int64_t pn, int64_t bytes, bool forget);
  void RemoveObsolete(int64_t least_unacked);
  void EnterAppLimited() {
    app_limited_ = true;
    end_of_app_limited_ = last_sent_;
  }
  bool AppLimited() const { return app_limited_; }
  int64_t TotalAcked() const { return total_acked_; }
  int64_t TotalLost() const { return total_lost_; }

 private:
  const SentPacketState* Find(int64_t pn) const;
  void Forget(int64_t pn);
  int64_t AckHeight(Bandwidth bw, bool above_best, uint64_t round, int64_t newly_acked);

  int64_t total_sent_ = 0;
  int64_t total_acked_ = 0;
  int64_t total_lost_ = 0;
  int64_t total_sent_at_last_acked_ = 0;
  Timestamp last_acked_sent_time_ = 0;
  Timestamp last_acked_ack_time_ = 0;
  int64_t last_sent_ = -1;
  int64_t last_acked_ = -1;
  bool app_limited_ = false;
  int64_t end_of_app_limited_ = -1;
  // Per sent packet, indexed by packet number from `first_`.
  std::deque<std::optional<SentPacketState>> states_;
  int64_t first_ = -1;
  // Acknowledgement aggregation.
  struct Extra {
    int64_t extra = 0;
    bool operator==(const Extra& o) const { return extra == o.extra; }
  };
  struct ExtraGreater {
    bool operator()(const Extra& a, const Extra& b) const { return a.extra >= b.extra; }
  };

 public:
  WindowedFilter<Extra, ExtraGreater> ack_height{10};
  int64_t AckHeightBest() const { return ack_height.Best().extra; }

 private:
  Timestamp epoch_start_ = 0;
  int64_t epoch_bytes_ = 0;
};

struct BandwidthGreater {
  bool operator()(Bandwidth a, Bandwidth b) const { return a >= b; }
};

}  // namespace ferrox::transport::quic::congestion
