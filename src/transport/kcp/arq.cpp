/*
 * Turns a byte stream into numbered segments and back, resending what the peer does not
 * acknowledge. Send fills snd_queue_; Flush numbers segments as the window allows, moves them to
 * snd_buf_ and packs them through Put and Emit. Input removes acknowledged segments from snd_buf_,
 * and sorts arriving data into rcv_buf_, from which MoveToQueue passes the unbroken run to
 * rcv_queue_ for Recv. Acknowledgements and window notices are only noted by Input and Recv, and
 * leave at the next Flush, so the owner has to keep calling it.
 */
#include "transport/kcp/arq.hpp"

#include "transport/kcp/bytes.hpp"

#include <algorithm>
#include <cstring>

#include <boost/endian/conversion.hpp>

namespace ferrox::transport::kcp {
namespace {

using detail::U;

constexpr uint32_t kAskSend = 1;  // a WASK is due
constexpr uint32_t kAskTell = 2;  // a WINS is due
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr uint32_t kRtoMax = 60000;

// Signed distance that survives wraparound: Diff(2, 0xFFFFFFFF) is 3. It holds while the two
// values are less than 2^31 apart.
int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }


}  // namespace

Arq::Arq(uint32_t conv, const ArqSettings& settings, Output output)
    : conv_(conv), s_(settings), output_(std::move(output)) {
  s_.interval = std::clamp<uint32_t>(s_.interval, 10, 5000);
  s_.send_window = std::max<uint32_t>(s_.send_window, 1);
  s_.receive_window = std::max<uint32_t>(s_.receive_window, 1);
  // Leaves mss_ at least 1; with 0, the loop in Send would queue empty segments without end.
  s_.packet_size = std::max<size_t>(s_.packet_size, kSegmentHeader + 1);
  mss_ = s_.packet_size - kSegmentHeader;
  rx_minrto_ = s_.nodelay != 0 ? 30 : 100;
  packet_.reserve(s_.packet_size);
}

// Counts only segments waiting for Recv, not those in rcv_buf_: with a window of 512 and 500
// queued, 12 is advertised.
uint32_t Arq::WndUnused() const {
  return rcv_queue_.size() < s_.receive_window ? static_cast<uint32_t>(s_.receive_window - rcv_queue_.size()) : 0;
}

// With an mss of 1298, 3000 bytes become segments of 1298, 1298 and 404; a further 1000 bytes put
// 894 into the last and 106 into a new one.
void Arq::Send(std::span<const std::byte> data) {
  // Stream mode: top up the last segment not yet numbered before starting new ones.
  if (!snd_queue_.empty()) {
    auto& last = snd_queue_.back().data;
    if (last.size() < mss_) {
      const size_t n = std::min(mss_ - last.size(), data.size());
      last.insert(last.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
    }
  }
  while (!data.empty()) {
    const size_t n = std::min(mss_, data.size());
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(n);
  }
}

size_t Arq::Recv(std::span<std::byte> buf) {
  const bool was_full = rcv_queue_.size() >= s_.receive_window;
  size_t done = 0;
  while (done < buf.size() && !rcv_queue_.empty()) {
    auto& front = rcv_queue_.front().data;
    const size_t n = std::min(buf.size() - done, front.size() - rcv_head_);
    if (n > 0) std::memcpy(buf.data() + done, front.data() + rcv_head_, n);  // a PUSH may carry nothing
    done += n;
    rcv_head_ += n;
    if (rcv_head_ == front.size()) {
      rcv_queue_.pop_front();
      rcv_head_ = 0;
    }
  }
  readable_ -= done;
  // Refills the freed slots from rcv_buf_ before the test below, which must see whether room is
  // really left.
  MoveToQueue();
  // The peer stopped at our full window: tell it at once that there is room again.
  if (was_full && rcv_queue_.size() < s_.receive_window) probe_ |= kAskTell;
  return done;
}

// The one place where rcv_nxt_ advances. With 5, 6 and 8 buffered and 5 expected, it moves 5 and 6
// and stops at the gap; a full queue stops it too.
void Arq::MoveToQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < s_.receive_window) {
    readable_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

// Keeps a smoothed round trip and its deviation. With an interval of 30, a first sample of 200
// gives 200 and 100, so the timeout is 200 + 400 = 600; a second of 280 gives 210 and 95, so 590.
void Arq::UpdateRtt(int32_t sample) {
  // The sample is the peer's echo of our timestamp: a peer can make it anything, and a round trip
  // beyond the largest timeout would only hold the timeout at its ceiling anyway.
  const int64_t rtt = std::clamp<int64_t>(sample, 0, kRtoMax);
  int64_t srtt = rx_srtt_, rttval = rx_rttval_;
  if (srtt == 0) {
    srtt = rtt;
    rttval = rtt / 2;
  } else {
    const int64_t delta = rtt > srtt ? rtt - srtt : srtt - rtt;
    rttval = (3 * rttval + delta) / 4;
    // Zero means no sample yet, so the average is held at 1 or more.
    srtt = std::max<int64_t>((7 * srtt + rtt) / 8, 1);
  }
  rx_srtt_ = static_cast<int32_t>(srtt);
  rx_rttval_ = static_cast<int32_t>(rttval);
  const int64_t rto = srtt + std::max<int64_t>(s_.interval, 4 * rttval);
  rx_rto_ = static_cast<uint32_t>(std::clamp<int64_t>(rto, rx_minrto_, kRtoMax));
}

// Must follow each removal from snd_buf_, since window and range checks rely on snd_una_ being the
// oldest segment in flight.
void Arq::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void Arq::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      return;
    }
    // The buffer is ordered, so a larger number means sn was acknowledged before.
    if (Diff(sn, it->sn) < 0) return;
  }
}

void Arq::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Arq::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& seg : snd_buf_) {
    if (Diff(sn, seg.sn) < 0) break;
    // Counts a segment as passed over only if it was last sent no later than the acknowledged one;
    // a fresh resend is not blamed for an older ACK.
    if (sn != seg.sn && Diff(seg.ts, ts) <= 0) ++seg.fastack;
  }
}

void Arq::ParseData(uint32_t sn, std::span<const std::byte> data) {
  if (Diff(sn, rcv_nxt_ + s_.receive_window) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  // Searches from the back, where a segment arriving in order belongs. It stops at the first
  // smaller number, so 8 goes between 7 and 9.
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) return;  // duplicate
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  Segment seg;
  seg.sn = sn;
  seg.data.assign(data.begin(), data.end());
  rcv_buf_.insert(it, std::move(seg));
  MoveToQueue();
}

bool Arq::Input(std::span<const std::byte> packet, bool regular, uint32_t now) {
  const uint32_t prev_una = snd_una_;
  bool have_ack = false;
  uint32_t maxack = 0, latest_ts = 0;
  bool ok = true;
  while (packet.size() >= kSegmentHeader) {
    const auto* p = U(packet.data());
    const uint32_t conv = boost::endian::load_little_u32(p);
    const uint8_t cmd = p[4];
    const uint16_t wnd = boost::endian::load_little_u16(p + 6);
    const uint32_t ts = boost::endian::load_little_u32(p + 8);
    const uint32_t sn = boost::endian::load_little_u32(p + 12);
    const uint32_t una = boost::endian::load_little_u32(p + 16);
    const uint32_t len = boost::endian::load_little_u32(p + 20);
    // The length is compared with what remains after the header, which the loop condition keeps
    // from going negative. A bad segment ends parsing, but the effects of earlier ones are still
    // processed below.
    if (conv != conv_ || len > packet.size() - kSegmentHeader || cmd < kCmdPush || cmd > kCmdWins) {
      ok = false;
      break;
    }
    const auto data = packet.subspan(kSegmentHeader, len);
    packet = packet.subspan(kSegmentHeader + len);
    if (regular) rmt_wnd_ = wnd;
    ParseUna(una);
    ShrinkBuf();
    switch (cmd) {
      case kCmdAck:
        if (regular && Diff(now, ts) >= 0) UpdateRtt(Diff(now, ts));
        ParseAck(sn);
        ShrinkBuf();
        if (!have_ack || Diff(sn, maxack) > 0) {
          have_ack = true;
          maxack = sn;
          latest_ts = ts;
        }
        break;
      case kCmdPush:
        if (Diff(sn, rcv_nxt_ + s_.receive_window) < 0) {
          // Old and duplicate segments are acknowledged again, as the earlier ACK may have been
          // lost. One beyond the window is not, so the peer keeps it for resending.
          acks_.emplace_back(sn, ts);
          if (Diff(sn, rcv_nxt_) >= 0) ParseData(sn, data);
        }
        break;
      case kCmdWask:
        probe_ |= kAskTell;
        break;
      default:
        break;  // WINS: the window was taken above
    }
  }
  // Run once per packet with the highest number, so a batch of ACKs adds at most one to each
  // segment's count.
  if (have_ack) ParseFastAck(maxack, latest_ts);

  if (!s_.no_congestion && Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const uint32_t mss = static_cast<uint32_t>(mss_);
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // Growth is counted in bytes. With an mss of 1298, cwnd_ 4 and incr_ 5192, this adds 324 +
      // 81; the sum of 5597 is short of 5 * 1298, so cwnd_ stays at 4 for now.
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  if (s_.ack_nodelay && !acks_.empty()) Flush(now);
  return ok;
}

void Arq::Emit() {
  if (packet_.empty()) return;
  output_(packet_);
  packet_.clear();
}

void Arq::Put(uint32_t cmd, uint32_t wnd, uint32_t ts, uint32_t sn, uint32_t una, std::span<const std::byte> data) {
  // Segment data is at most mss_ bytes, so it fits once the packet is empty.
  if (packet_.size() + kSegmentHeader + data.size() > s_.packet_size) Emit();
  const size_t at = packet_.size();
  packet_.resize(at + kSegmentHeader + data.size());
  auto* p = reinterpret_cast<unsigned char*>(packet_.data() + at);
  boost::endian::store_little_u32(p, conv_);
  p[4] = static_cast<unsigned char>(cmd);
  p[5] = 0;  // stream mode: no fragments
  // The field has 16 bits, so a larger window is capped at 65535 instead of wrapping.
  boost::endian::store_little_u16(p + 6, static_cast<uint16_t>(std::min<uint32_t>(wnd, 0xFFFF)));
  boost::endian::store_little_u32(p + 8, ts);
  boost::endian::store_little_u32(p + 12, sn);
  boost::endian::store_little_u32(p + 16, una);
  boost::endian::store_little_u32(p + 20, static_cast<uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + kSegmentHeader, data.data(), data.size());
}

void Arq::Flush(uint32_t now) {
  const uint32_t wnd = WndUnused();
  for (const auto& [sn, ts] : acks_) Put(kCmdAck, wnd, ts, sn, rcv_nxt_, {});
  acks_.clear();

  // A closed window first only starts a 7000 ms timer. Each expiry sends a probe and lengthens the
  // wait by half, to 10500, then 15750, up to the limit.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) Put(kCmdWask, wnd, now, 0, rcv_nxt_, {});
  if (probe_ & kAskTell) Put(kCmdWins, wnd, now, 0, rcv_nxt_, {});
  probe_ = 0;

  uint32_t window = std::min(s_.send_window, rmt_wnd_);
  if (!s_.no_congestion) window = std::min(window, cwnd_);
  // With snd_una_ 10, snd_nxt_ 14 and a window of 6, segments 14 and 15 are admitted.
  while (Diff(snd_nxt_, snd_una_ + window) < 0 && !snd_queue_.empty()) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.sn = snd_nxt_++;
    seg.xmit = 0;
    seg.fastack = 0;
    snd_buf_.push_back(std::move(seg));
  }

  const uint32_t resent = s_.resend > 0 ? s_.resend : 0xFFFFFFFF;
  // Gives a first transmission an extra eighth: a timeout of 200 becomes 225.
  const uint32_t rtomin = s_.nodelay == 0 ? (rx_rto_ >> 3) : 0;
  bool lost = false, change = false;
  for (auto& seg : snd_buf_) {
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.rto = rx_rto_;
      seg.resendts = now + seg.rto + rtomin;
    } else if (Diff(now, seg.resendts) >= 0) {
      send = true;
      // From 200, with rx_rto_ also 200, the timeout goes to 400 and 800; with nodelay set it goes
      // to 300 and 450.
      seg.rto += s_.nodelay == 0 ? std::max(seg.rto, rx_rto_) : seg.rto / 2;
      seg.resendts = now + seg.rto;
      lost = true;
    } else if (seg.fastack >= resent) {
      send = true;
      seg.fastack = 0;
      seg.resendts = now + seg.rto;
      change = true;
    }
    if (!send) continue;
    ++seg.xmit;
    // The peer echoes this stamp in its ACK, where Input measures the round trip from it.
    seg.ts = now;
    Put(kCmdPush, wnd, seg.ts, seg.sn, rcv_nxt_, seg.data);
  }
  Emit();

  if (!s_.no_congestion) {
    const uint32_t mss = static_cast<uint32_t>(mss_);
    if (change) {
      // With 20 segments in flight and resend 2, the threshold becomes 10 and the window 12.
      ssthresh_ = std::max<uint32_t>((snd_nxt_ - snd_una_) / 2, 2);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss;
    }
    // Checked after the fast-resend case so that a timeout, the stronger sign of loss, has the
    // last word and restarts from one segment.
    if (lost) {
      ssthresh_ = std::max<uint32_t>(cwnd_ / 2, 2);
      cwnd_ = 1;
      incr_ = mss;
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss;
    }
  }
}

}  // namespace ferrox::transport::kcp
