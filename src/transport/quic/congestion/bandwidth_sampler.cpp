/*
 * Estimates the path's delivery rate by comparing the connection's totals when a packet was sent
 * with those when it is acknowledged. OnPacketSent stores a snapshot per ack-eliciting packet, and
 * OnPacketAcked turns it into a rate and an RTT. OnCongestionEvent feeds one event's losses and
 * then its acknowledgements through these, keeps the best sample and passes the newly acknowledged
 * bytes to AckHeight. Packets must be recorded in rising number order, and snapshots stay until
 * Forget or RemoveObsolete drops them.
 */
#include "transport/quic/congestion/bandwidth_sampler.hpp"

#include "transport/quic/congestion/pacer.hpp"

namespace ferrox::transport::quic::congestion {

// The index is the distance from first_: with first_ at 10 and three entries, 12 is slot 2 and 13
// is out of range. An empty slot is a number not tracked.
const SentPacketState* BandwidthSampler::Find(int64_t pn) const {
  if (pn < 0 || first_ < 0 || pn < first_ || pn - first_ >= static_cast<int64_t>(states_.size())) return nullptr;
  const auto& e = states_[static_cast<size_t>(pn - first_)];
  return e ? &*e : nullptr;
}

void BandwidthSampler::Forget(int64_t pn) {
  if (!Find(pn)) return;
  states_[static_cast<size_t>(pn - first_)].reset();
  // Trims empty slots so that first_ names a held packet, or is -1 when none is left.
  while (!states_.empty() && !states_.front()) {
    states_.pop_front();
    ++first_;
  }
  if (states_.empty()) first_ = -1;
}

void BandwidthSampler::OnPacketSent(Timestamp t, int64_t pn, int64_t bytes, int64_t in_flight, bool ack_eliciting) {
  last_sent_ = pn;
  if (!ack_eliciting) return;
  total_sent_ += bytes;
  // Nothing was in flight, so the reference point restarts here; otherwise the idle time would
  // count as transfer time and lower the samples that follow.
  if (in_flight == 0) {
    last_acked_ack_time_ = t;
    total_sent_at_last_acked_ = total_sent_;
    last_acked_sent_time_ = t;
  }
  SentPacketState s{t, bytes, total_sent_at_last_acked_, last_acked_sent_time_, last_acked_ack_time_,
                    SendTimeState{true, app_limited_, total_sent_, total_acked_, total_lost_, in_flight + bytes}};
  if (pn < 0) return;
  // Skipped numbers get empty slots: holding only 5 and sending 8 adds blanks for 6 and 7, which
  // keeps the index arithmetic valid.
  if (first_ < 0) {
    first_ = pn;
  } else if (pn < first_ + static_cast<int64_t>(states_.size())) {
    return;  // not above the last one held
  }
  while (first_ + static_cast<int64_t>(states_.size()) < pn) states_.emplace_back();
  states_.emplace_back(s);
}

std::optional<SendTimeState> BandwidthSampler::OnPacketLost(int64_t pn, int64_t bytes, bool forget) {
  const auto* s = Find(pn);
  // With `forget`, a packet no longer held is not counted as lost again; without it, the bytes
  // count even when no snapshot exists.
  if (forget && !s) return std::nullopt;
  total_lost_ += bytes;
  if (!s) return std::nullopt;
  auto state = s->state;
  if (forget) Forget(pn);
  return state;
}

BandwidthSample BandwidthSampler::OnPacketAcked(Timestamp ack_time, int64_t pn, bool forget) {
  last_acked_ = pn;
  const auto* e = Find(pn);
  if (!e) return {};
  // Copied because Forget destroys the entry that `e` points to.
  const SentPacketState s = *e;
  if (forget) Forget(pn);
  total_acked_ += s.size;
  total_sent_at_last_acked_ = s.state.total_sent;
  last_acked_sent_time_ = s.sent_time;
  last_acked_ack_time_ = ack_time;
  // The phase ends when a packet sent after it began is acknowledged: with the mark at 40,
  // acknowledging 40 keeps it and 41 clears it.
  if (app_limited_ && (end_of_app_limited_ == -1 || end_of_app_limited_ < pn)) app_limited_ = false;
  // The totals are already updated, so a packet that yields no sample still counts as delivered.
  if (s.last_acked_sent_time == 0) return {};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (s.sent_time > s.last_acked_sent_time) {
    send_rate = BandwidthFromDelta(s.state.total_sent - s.total_sent_at_last_acked, s.sent_time - s.last_acked_sent_time);
  }
  if (ack_time <= s.last_acked_ack_time) return {};
  // If 30000 bytes were acknowledged over 20 ms, this is 1.5 MB per second. Taking the smaller of
  // the two rates keeps acknowledgements arriving in a burst from inflating the estimate.
  const Bandwidth ack_rate = BandwidthFromDelta(total_acked_ - s.state.total_acked, ack_time - s.last_acked_ack_time);
  return BandwidthSample{std::min(send_rate, ack_rate), ack_time - s.sent_time, s.state};
}

EventSample BandwidthSampler::OnCongestionEvent(Timestamp ack_time, std::span<const AckedPacket> acked,
                                                std::span<const LostPacket> lost, Bandwidth best, uint64_t round) {
  EventSample ev;
  SendTimeState lost_state;
  bool have_lost_state = false;
  for (const auto& l : lost) {
    if (auto st = OnPacketLost(l.packet_number, l.bytes, false)) {
      lost_state = *st;
      have_lost_state = true;
    }
  }
  if (acked.empty()) {
    ev.last_state = lost_state;
    return ev;
  }
  SendTimeState acked_state;
  bool have_acked_state = false;
  const int64_t acked_before = total_acked_;
  for (const auto& a : acked) {
    const BandwidthSample s = OnPacketAcked(ack_time, a.packet_number, false);
    if (!s.state.valid) continue;
    have_acked_state = true;
    acked_state = s.state;
    if (s.rtt > 0 && (ev.min_rtt == 0 || s.rtt < ev.min_rtt)) ev.min_rtt = s.rtt;
    if (s.bandwidth > ev.max_bandwidth) {
      ev.max_bandwidth = s.bandwidth;
      ev.max_app_limited = s.state.app_limited;
    }
  }
  if (!have_lost_state) {
    ev.last_state = acked_state;
  } else if (!have_acked_state) {
    ev.last_state = lost_state;
  } else {
    // The state of the higher packet number wins, which relies on both lists being in ascending
    // order.
    ev.last_state = lost.back().packet_number > acked.back().packet_number ? lost_state : acked_state;
  }
  const int64_t newly = total_acked_ - acked_before;
  if (newly > 0) ev.extra_acked = AckHeight(std::max(best, ev.max_bandwidth), ev.max_bandwidth > best, round, newly);
  return ev;
}

// Measures how far acknowledged bytes run ahead of what `bw` predicts since the epoch began. At or
// below the prediction, a new epoch starts and the result is 0. With 10000 bytes so far, 8000
// expected and 3000 new, the extra is 5000.
int64_t BandwidthSampler::AckHeight(Bandwidth bw, bool, uint64_t round, int64_t newly_acked) {
  const Timestamp t = last_acked_ack_time_;
  const int64_t expected = epoch_start_ == 0 ? 0 : BytesFromBandwidth(bw, t - epoch_start_);
  if (epoch_start_ == 0 || epoch_bytes_ <= expected) {
    epoch_bytes_ = newly_acked;
    epoch_start_ = t;
    return 0;
  }
  epoch_bytes_ += newly_acked;
  const int64_t extra = epoch_bytes_ - expected;
  ack_height.Update(Extra{extra}, round);
  return extra;
}

// Drops everything below least_unacked, held or not, then any empty slots now at the front,
// restoring the rule that Forget keeps.
void BandwidthSampler::RemoveObsolete(int64_t least_unacked) {
  if (first_ < 0) return;
  while (!states_.empty() && first_ < least_unacked) {
    states_.pop_front();
    ++first_;
  }
  while (!states_.empty() && !states_.front()) {
    states_.pop_front();
    ++first_;
  }
  if (states_.empty()) first_ = -1;
}

}  // namespace ferrox::transport::quic::congestion
