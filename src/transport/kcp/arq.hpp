// The KCP reliability layer of one session: segments, acknowledgements, windows and the
// retransmission timers, in stream mode (write boundaries do not survive). It does no I/O and
// reads no clock: the owner feeds it received packets and the current millisecond, and takes
// finished packets through the output callback. Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace ferrox::transport::kcp {

inline constexpr size_t kSegmentHeader = 24;

enum SegmentCmd : uint8_t {
  kCmdPush = 81,
  kCmdAck = 82,
  kCmdWask = 83,  // asks the peer for its window
  kCmdWins = 84,  // tells the peer our window
};

struct ArqSettings {
  // 0: minimum rto 100 ms and a timed-out segment's rto doubles; otherwise 30 ms and it grows by half.
  int nodelay = 0;
  uint32_t interval = 30;  // flush period in ms (10..5000)
  uint32_t resend = 2;     // fast retransmit after this many later ACKs; 0 is off
  bool no_congestion = true;
  uint32_t send_window = 128;     // segments
  uint32_t receive_window = 512;  // segments
  // Bytes of one output packet available to segments (the mtu less the layers outside KCP).
  size_t packet_size = 1350 - 28;
  bool ack_nodelay = false;
};

class Arq {
 public:
  // Receives one packet of whole segments, valid only during the call.
  using Output = std::function<void(std::span<const std::byte>)>;

  Arq(uint32_t conv, const ArqSettings& settings, Output output);

  uint32_t conv() const { return conv_; }
  size_t mss() const { return mss_; }
  const ArqSettings& settings() const { return s_; }

  // Queues application bytes; they leave at the next Flush.
  void Send(std::span<const std::byte> data);
  // Copies received in-order bytes into `buf`; returns the count (0: nothing ready).
  size_t Recv(std::span<std::byte> buf);
  // Bytes ready for Recv.
  size_t Readable() const { return readable_; }
  // Segments queued or in flight; a writer waits while this reaches the send window.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }

  // Takes one packet of segments. `regular`: it came off the wire as it is (not rebuilt by error
  // correction), so its window and timestamps are trusted. Returns false when the packet was
  // malformed; the segments before the fault have been taken.
  bool Input(std::span<const std::byte> packet, bool regular, uint32_t now);
  // Sends acknowledgements, probes, new segments and due retransmissions.
  void Flush(uint32_t now);

  uint32_t rto() const { return rx_rto_; }

 private:
  struct Segment {
    uint32_t cmd = kCmdPush;
    uint32_t wnd = 0;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    uint32_t resendts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    std::vector<std::byte> data;
  };

  uint32_t WndUnused() const;
  void UpdateRtt(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(uint32_t sn, std::span<const std::byte> data);
  void MoveToQueue();
  // Appends one segment header (and data) to the packet under construction, sending the packet
  // first when it would not fit.
  void Put(uint32_t cmd, uint32_t wnd, uint32_t ts, uint32_t sn, uint32_t una, std::span<const std::byte> data);
  void Emit();

  const uint32_t conv_;
  ArqSettings s_;
  Output output_;
  size_t mss_;

  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t rmt_wnd_ = 32, cwnd_ = 1, incr_ = 0;
  uint32_t probe_ = 0, ts_probe_ = 0, probe_wait_ = 0;

  std::deque<Segment> snd_queue_;
  std::deque<Segment> snd_buf_;   // ordered by sn
  std::deque<Segment> rcv_buf_;   // out of order, ordered by sn
  std::deque<Segment> rcv_queue_; // in order, waiting for Recv
  size_t rcv_head_ = 0;           // bytes of rcv_queue_.front() already read
  size_t readable_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> acks_;  // (sn, ts) to acknowledge
  std::vector<std::byte> packet_;
};

}  // namespace ferrox::transport::kcp
