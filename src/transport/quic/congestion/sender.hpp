// The contract between the QUIC endpoint and our own congestion senders. The endpoint installs a
// sender once per connection, gives it the connection's RTT statistics, and calls it only from the
// connection's own strand, so senders hold no locks.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace ferrox::transport::quic::congestion {

// Monotonic nanoseconds; 0 means none.
using Timestamp = int64_t;
// Bits per second; the all-ones value means infinite.
using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The connection's RTT statistics in nanoseconds, zero until measured.
class RttStats {
 public:
  virtual ~RttStats() = default;
  virtual int64_t MinRtt() const = 0;
  virtual int64_t SmoothedRtt() const = 0;
  virtual int64_t LatestRtt() const = 0;
};

struct AckedPacket {
  int64_t packet_number = 0;
  int64_t bytes = 0;
  Timestamp receive_time = 0;  // the endpoint leaves it 0
};

struct LostPacket {
  int64_t packet_number = 0;
  int64_t bytes = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;

  virtual void SetRttStatsProvider(const RttStats* stats) = 0;
  // The earliest time a packet may leave while pacing-limited; 0: now.
  virtual Timestamp TimeUntilSend(int64_t bytes_in_flight) const = 0;
  virtual bool HasPacingBudget(Timestamp now) const = 0;
  virtual void OnPacketSent(Timestamp sent_time, int64_t bytes_in_flight, int64_t packet_number, int64_t bytes,
                            bool ack_eliciting) = 0;
  virtual bool CanSend(int64_t bytes_in_flight) const = 0;
  virtual void MaybeExitSlowStart() {}
  virtual void OnPacketAcked(int64_t packet_number, int64_t acked_bytes, int64_t prior_in_flight,
                             Timestamp event_time) {}
  virtual void OnCongestionEvent(int64_t packet_number, int64_t lost_bytes, int64_t prior_in_flight) {}
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) {}
  virtual void SetMaxDatagramSize(int64_t size) = 0;
  virtual bool InSlowStart() const { return false; }
  virtual bool InRecovery() const { return false; }
  virtual int64_t GetCongestionWindow() const = 0;
  virtual void OnCongestionEventEx(int64_t prior_in_flight, Timestamp event_time, std::span<const AckedPacket> acked,
                                   std::span<const LostPacket> lost) {}
};

using SenderPtr = std::unique_ptr<Sender>;

}  // namespace ferrox::transport::quic::congestion
