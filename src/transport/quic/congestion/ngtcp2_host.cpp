/*
 * Translates ngtcp2's congestion callbacks into calls on a Sender and writes the resulting window
 * back into ngtcp2's statistics. Each callback recovers the host from the controller table, binds
 * the current statistics, forwards one event and then publishes. Acked and lost packets are also
 * gathered until AckFrameDone, which hands them to the sender as one batch and closes the frame.
 * Within a frame the sender sees one fixed figure for the bytes that were in flight before it. The
 * RTT getters read the same bound statistics, so they give zero until a callback has run.
 */
#include "transport/quic/congestion/ngtcp2_host.hpp"

#include <algorithm>

#include <ngtcp2/ngtcp2.h>

// ngtcp2's own controller vocabulary (plain C structs of the library we build ourselves).
#include "ngtcp2_pktns_id.h"
#include "ngtcp2_conn_stat.h"
#include "ngtcp2_cc.h"

namespace ferrox::transport::quic::congestion {

// ngtcp2 copies this whole struct into the connection; its functions find the host through the
// pointer after the callbacks.
struct SenderHost::Table {
  // This must stay the first member: HostOf casts the ngtcp2_cc pointer it receives straight to a
  // Table.
  ngtcp2_cc cc;
  SenderHost* host;
};

namespace {

// Binding comes before the event so that a larger datagram size and fresh RTT figures reach the
// sender before it reacts.
SenderHost& HostOf(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat) {
  SenderHost& h = *reinterpret_cast<SenderHost::Table*>(cc)->host;
  h.Bind(cstat);
  return h;
}

void CcAcked(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts) {
  auto& h = HostOf(cc, cstat);
  h.Acked(pkt->pkt_num, static_cast<int64_t>(pkt->pktlen), static_cast<int64_t>(ts));
  h.Publish();
}

void CcLost(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp) {
  auto& h = HostOf(cc, cstat);
  h.Lost(pkt->pkt_num, static_cast<int64_t>(pkt->pktlen));
  h.Publish();
}

void CcCongestion(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp, uint64_t bytes_lost, ngtcp2_tstamp) {
  // Losses arrive one by one through CcLost; this call alone carries congestion marks (no bytes).
  if (bytes_lost != 0) return;
  auto& h = HostOf(cc, cstat);
  h.Congestion();
  h.Publish();
}

void CcAckRecv(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_ack*, ngtcp2_tstamp ts) {
  auto& h = HostOf(cc, cstat);
  h.AckFrameDone(static_cast<int64_t>(ts));
  h.Publish();
}

void CcSent(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt) {
  auto& h = HostOf(cc, cstat);
  h.Sent(static_cast<int64_t>(pkt->sent_ts), pkt->pkt_num, static_cast<int64_t>(pkt->pktlen));
  h.Publish();
}

// A new RTT sample is the moment the sender may judge that queues are building, so the slow-start
// check runs here and not on each ack.
void CcRttSample(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp) {
  auto& h = HostOf(cc, cstat);
  h.Get().MaybeExitSlowStart();
  h.Publish();
}

}  // namespace

// The table is value-initialised first, so a callback slot that is not filled below stays null.
// The table keeps a bare pointer to this host, which therefore must outlive the ngtcp2 connection
// and stay at its address.
SenderHost::SenderHost(SenderPtr sender, int64_t initial)
    : sender_(std::move(sender)), max_datagram_(initial), table_(std::make_unique<Table>()) {
  *table_ = Table{};
  table_->cc.on_pkt_acked = CcAcked;
  table_->cc.on_pkt_lost = CcLost;
  table_->cc.congestion_event = CcCongestion;
  table_->cc.on_ack_recv = CcAckRecv;
  table_->cc.on_pkt_sent = CcSent;
  table_->cc.new_rtt_sample = CcRttSample;
  table_->host = this;
  sender_->SetRttStatsProvider(this);
}

// Defined here because destroying the unique_ptr needs the complete Table type, which the header
// only declares.
SenderHost::~SenderHost() = default;

void SenderHost::Install(ngtcp2_settings& settings) {
  settings.cc_algo = NGTCP2_CC_ALGO_CUSTOM;
  settings.cc_custom = table_.get();
  // The length covers the whole Table and not just ngtcp2_cc; with the shorter length the copy
  // would lose the host pointer that HostOf reads.
  settings.cc_customlen = sizeof(Table);
}

void SenderHost::Bind(ngtcp2_conn_stat* cstat) {
  cstat_ = cstat;
  const auto size = static_cast<int64_t>(cstat->max_tx_udp_payload_size);
  if (size > max_datagram_) {
    sender_->SetMaxDatagramSize(size);
    max_datagram_ = size;
  }
}

// Does nothing before the first Bind. The published window never falls below two datagrams: at
// 1200 bytes a sender window of 1000 goes out as 2400.
void SenderHost::Publish() {
  if (!cstat_) return;
  cstat_->cwnd = static_cast<uint64_t>(std::max<int64_t>(sender_->GetCongestionWindow(), 2 * max_datagram_));
  // Pacing is ours (the endpoint asks the sender before each packet and never starts ngtcp2's
  // pacer); a non-zero interval keeps ngtcp2 from deriving one of its own.
  cstat_->pacing_interval = 1;
}

int64_t SenderHost::BytesInFlight() const { return cstat_ ? static_cast<int64_t>(cstat_->bytes_in_flight) : 0; }

// Until the first sample ngtcp2 holds placeholder RTT values, marked by a first-sample time of
// UINT64_MAX. Returning 0 keeps the RttStats contract, and the two getters below do the same.
int64_t SenderHost::MinRtt() const {
  if (!cstat_ || cstat_->first_rtt_sample_ts == UINT64_MAX) return 0;
  return static_cast<int64_t>(cstat_->min_rtt);
}
int64_t SenderHost::SmoothedRtt() const {
  if (!cstat_ || cstat_->first_rtt_sample_ts == UINT64_MAX) return 0;
  return static_cast<int64_t>(cstat_->smoothed_rtt);
}
int64_t SenderHost::LatestRtt() const {
  if (!cstat_ || cstat_->first_rtt_sample_ts == UINT64_MAX) return 0;
  return static_cast<int64_t>(cstat_->latest_rtt);
}

// Takes the in-flight figure once and repeats it until AckFrameDone closes the frame, so later
// events of the frame do not see a count that is already shrinking.
int64_t SenderHost::Prior() {
  if (!frame_open_) {
    frame_open_ = true;
    frame_prior_ = BytesInFlight();
  }
  return frame_prior_;
}

void SenderHost::Acked(int64_t pn, int64_t bytes, int64_t ts) {
  // ngtcp2 has already taken the packet out of flight.
  if (!frame_open_) {
    frame_open_ = true;
    // The first acked packet is added back to get the figure from before the frame: if 12000 bytes
    // were out and 1200 are acked, ngtcp2 now says 10800 and the prior is 12000 again. Later acks
    // in the frame reuse 12000.
    frame_prior_ = BytesInFlight() + bytes;
  }
  sender_->OnPacketAcked(pn, bytes, frame_prior_, ts);
  acked_.push_back({pn, bytes, 0});
}

void SenderHost::Lost(int64_t pn, int64_t bytes) {
  const int64_t prior = Prior();
  sender_->OnCongestionEvent(pn, bytes, prior);
  lost_.push_back({pn, bytes});
}

// A congestion mark has no lost packet of its own, so it is reported with zero lost bytes and the
// number of the packet last passed to Acked in this frame, or 0 if there is none.
void SenderHost::Congestion() {
  const int64_t largest = acked_.empty() ? 0 : acked_.back().packet_number;
  sender_->OnCongestionEvent(largest, 0, Prior());
}

// Both lists reach the sender in ascending packet order. The reset below runs even when they are
// empty, since Congestion alone can open a frame and its prior must not leak into the next one.
void SenderHost::AckFrameDone(int64_t ts) {
  if (!acked_.empty() || !lost_.empty()) {
    std::sort(acked_.begin(), acked_.end(), [](auto& a, auto& b) { return a.packet_number < b.packet_number; });
    std::sort(lost_.begin(), lost_.end(), [](auto& a, auto& b) { return a.packet_number < b.packet_number; });
    sender_->OnCongestionEventEx(frame_prior_, ts, acked_, lost_);
  }
  acked_.clear();
  lost_.clear();
  frame_open_ = false;
}

void SenderHost::Sent(int64_t ts, int64_t pn, int64_t bytes) {
  sender_->OnPacketSent(ts, BytesInFlight(), pn, bytes, true);
}

}  // namespace ferrox::transport::quic::congestion
