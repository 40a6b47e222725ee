/*
 * Sends at a configured rate and counts acknowledged and lost packets in five one-second slots,
 * whose ratio scales up both the pacing rate and the window.
 */
#include "transport/quic/congestion/brutal.hpp"

#include <algorithm>

namespace ferrox::transport::quic::congestion {

BrutalSender::BrutalSender(uint64_t bytes_per_second)
    : bps_(std::max<uint64_t>(bytes_per_second, 1)),
      pacer_([this] { return static_cast<uint64_t>(static_cast<double>(bps_) / ack_rate_); }, 1252, 12520) {}

int64_t BrutalSender::GetCongestionWindow() const {
  const int64_t rtt = rtt_ ? std::max(rtt_->LatestRtt(), rtt_->SmoothedRtt()) : 0;
  if (rtt <= 0) return 10240;
  const double seconds = static_cast<double>(rtt / kNanosPerSecond) +
                         static_cast<double>(rtt % kNanosPerSecond) / 1e9;
  return static_cast<int64_t>(seconds * static_cast<double>(bps_) * 1.5 / ack_rate_);
}

void BrutalSender::OnCongestionEventEx(int64_t, Timestamp event_time, std::span<const AckedPacket> acked,
                                       std::span<const LostPacket> lost) {
  const int64_t second = event_time / kNanosPerSecond;
  // Slots are reused in a ring: second 12 lands in slot 2 and replaces the counts of second 7.
  Slot& slot = slots_[static_cast<size_t>(second % 5)];
  if (slot.second == second) {
    slot.acked += acked.size();
    slot.lost += lost.size();
  } else {
    slot = Slot{second, acked.size(), lost.size()};
  }
  UpdateAckRate(second);
}

void BrutalSender::UpdateAckRate(int64_t second) {
  uint64_t acked = 0;
  uint64_t lost = 0;
  for (const auto& s : slots_) {
    // After an idle gap old slots may not have been overwritten yet, so their age is checked too.
    if (s.second < second - 5) continue;
    acked += s.acked;
    lost += s.lost;
  }
  // Under 50 packets the ratio is too noisy to act on. With 90 acknowledged and 10 lost it is 0.9.
  if (acked + lost < 50) {
    ack_rate_ = 1.0;
    return;
  }
  ack_rate_ = std::max(0.8, static_cast<double>(acked) / static_cast<double>(acked + lost));
}

}  // namespace ferrox::transport::quic::congestion
