// Drives one of our senders from inside an ngtcp2 connection (through the custom-controller table
// our ngtcp2 build accepts): ngtcp2's congestion callbacks become the sender's calls, and the
// sender's window goes back into ngtcp2's connection statistics.
#pragma once

#include <vector>

#include "transport/quic/congestion/sender.hpp"

struct ngtcp2_conn_stat;
struct ngtcp2_settings;

namespace ferrox::transport::quic::congestion {

class SenderHost final : public RttStats {
 public:
  // `initial` is the datagram size the sender was made for; the sender only hears of larger ones
  // (its sizes never shrink).
  SenderHost(SenderPtr sender, int64_t initial);
  ~SenderHost() override;
  SenderHost(const SenderHost&) = delete;
  SenderHost& operator=(const SenderHost&) = delete;

  // Points `settings` at this host's table; ngtcp2 copies it when the connection is made.
  void Install(ngtcp2_settings& settings);
  Sender& Get() { return *sender_; }
  // The bytes ngtcp2 counts in flight, as of its last callback.
  int64_t BytesInFlight() const;

  int64_t MinRtt() const override;
  int64_t SmoothedRtt() const override;
  int64_t LatestRtt() const override;

  // Called from the table's functions.
  void Bind(ngtcp2_conn_stat* cstat);
  void Publish();
  void Acked(int64_t pn, int64_t bytes, int64_t ts);
  void Lost(int64_t pn, int64_t bytes);
  void Congestion();
  void AckFrameDone(int64_t ts);
  void Sent(int64_t ts, int64_t pn, int64_t bytes);

  // ngtcp2's controller table followed by this host (defined beside the callbacks).
  struct Table;

 private:
  int64_t Prior();

  SenderPtr sender_;
  ngtcp2_conn_stat* cstat_ = nullptr;
  int64_t max_datagram_ = 0;
  bool frame_open_ = false;
  int64_t frame_prior_ = 0;
  std::vector<AckedPacket> acked_;
  std::vector<LostPacket> lost_;
  std::unique_ptr<Table> table_;
};

}  // namespace ferrox::transport::quic::congestion
