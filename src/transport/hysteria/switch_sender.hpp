// A sender that can be replaced while its connection runs: both protocol versions agree on their
// rates only after the QUIC handshake (in the hellos, or in the authentication exchange), and the
// endpoint installs a connection's sender once, when the connection is made.
#pragma once

#include "transport/quic/congestion/sender.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::hysteria {

class SwitchSender final : public quic::congestion::Sender {
 public:
  using Timestamp = quic::congestion::Timestamp;
  explicit SwitchSender(quic::congestion::SenderPtr inner) : inner_(std::move(inner)) {}

  // Hands the statistics and datagram size over to `next`, which sends from now on.
  void Replace(quic::congestion::SenderPtr next) {
    if (rtt_) next->SetRttStatsProvider(rtt_);
    if (max_datagram_) next->SetMaxDatagramSize(max_datagram_);
    inner_ = std::move(next);
  }

  void SetRttStatsProvider(const quic::congestion::RttStats* stats) override {
    rtt_ = stats;
    inner_->SetRttStatsProvider(stats);
  }
  Timestamp TimeUntilSend(int64_t in_flight) const override { return inner_->TimeUntilSend(in_flight); }
  bool HasPacingBudget(Timestamp now) const override { return inner_->HasPacingBudget(now); }
  void OnPacketSent(Timestamp t, int64_t in_flight, int64_t pn, int64_t bytes, bool eliciting) override {
    inner_->OnPacketSent(t, in_flight, pn, bytes, eliciting);
  }
  bool CanSend(int64_t in_flight) const override { return inner_->CanSend(in_flight); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnPacketAcked(int64_t pn, int64_t bytes, int64_t prior, Timestamp t) override {
    inner_->OnPacketAcked(pn, bytes, prior, t);
  }
  void OnCongestionEvent(int64_t pn, int64_t lost, int64_t prior) override { inner_->OnCongestionEvent(pn, lost, prior); }
  void OnRetransmissionTimeout(bool retransmitted) override { inner_->OnRetransmissionTimeout(retransmitted); }
  void SetMaxDatagramSize(int64_t size) override {
    max_datagram_ = size;
    inner_->SetMaxDatagramSize(size);
  }
  bool InSlowStart() const override { return inner_->InSlowStart(); }
  bool InRecovery() const override { return inner_->InRecovery(); }
  int64_t GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  void OnCongestionEventEx(int64_t prior, Timestamp t, std::span<const quic::congestion::AckedPacket> acked,
                           std::span<const quic::congestion::LostPacket> lost) override {
    inner_->OnCongestionEventEx(prior, t, acked, lost);
  }

  const quic::congestion::Sender& Inner() const { return *inner_; }

 private:
  quic::congestion::SenderPtr inner_;
  const quic::congestion::RttStats* rtt_ = nullptr;
  int64_t max_datagram_ = 0;
};

// A sender factory that starts every connection on the stack's usual controller, ready to be
// switched by SwitchTo.
quic::SenderFactory SwitchableSenders();
// Switches `conn` (made with SwitchableSenders) to the rate-fixed sender at `bytes_per_second`,
// or to BBR with an initial window of `bbr_window` packets (0: 32) when it is 0. Any task.
Task<void> SwitchTo(quic::ConnectionPtr conn, uint64_t bytes_per_second, uint32_t bbr_window = 0);

}  // namespace ferrox::transport::hysteria
