// mieru over UDP: one segment per datagram, and each session its own reliable, ordered byte
// stream. Sequence numbers count per session and direction; every data or ack segment tells the
// peer the next number it expects and how many segments it still has room for. A segment not
// acknowledged in time, or passed over by three acknowledgements, is sent again (each time in a
// fresh datagram with a fresh nonce), and so is each later one an acknowledgement stops at until
// everything out at the loss is acknowledged; after 20 sendings the session is given up. A
// session that has heard nothing for a minute ends without a word; one that has sent nothing for
// about five seconds sends an acknowledgement to show it is alive.
//
// Threading: a session's state lives under one lock, and Read, Write, Close and Input may be
// called from any thread. A datagram leaves at once when the socket takes it without waiting, else
// through one sending task per socket (an Outbox), so that nothing waits on the socket while
// holding a lock.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/conn.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/task_group.hpp"
#include "transport/mieru/codec.hpp"
#include "transport/mieru/segment.hpp"
#include "transport/mieru/server.hpp"

namespace ferrox::transport::mieru {

inline constexpr size_t kDefaultMtu = 1400;

// The datagrams one socket sends, in order, by a task of its own.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(common::net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  // Starts the sending task, as a member of `group` when given.
  void Start(common::runtime::TaskGroup* group = nullptr);
  void Send(std::vector<std::byte> datagram, const common::net::Addr& to);
  void Close();
  const common::net::PacketConnPtr& pc() const { return pc_; }

 private:
  static Task<void> Run(std::shared_ptr<Outbox> self);

  const common::net::PacketConnPtr pc_;
  common::net::deadline::Waiters w_;  // guards queue_ and closed_
  std::deque<std::pair<std::vector<std::byte>, common::net::Addr>> queue_;
  bool closed_ = false;
};

// How one end seals what it sends to one peer: shared by that peer's sessions.
struct UdpLink {
  std::shared_ptr<Outbox> out;
  common::net::Addr peer;
  Key key;
  std::string username;  // the nonce hint's
  Shaping shaping;
  bool client = false;
  size_t mtu = kDefaultMtu;
  std::atomic<bool> shaped_once{false};
  // The bit every unused place of a low-entropy chunk carries: one choice per link.
  bool pad_bit = false;
  std::atomic<uint64_t> sent{0};      // payload bytes
  std::atomic<uint64_t> received{0};  // payload bytes

  // Seals one segment into a datagram and queues it.
  void Send(Metadata m, std::span<const std::byte> payload);
  // The most plaintext one data segment carries: less when it goes at low entropy.
  size_t PieceSize(bool low_entropy) const;
};

class UdpSession final : public common::net::Conn {
 public:
  UdpSession(Executor ex, std::shared_ptr<UdpLink> link, uint32_t id);
  ~UdpSession() override;

  uint32_t id() const { return id_; }
  // A server session starts opened by the request that made it (and answers it).
  void Accept(std::span<const std::byte> first_bytes);
  // Takes one authenticated segment of this session. Any thread.
  void Input(const Segment& segment);
  // Called once the session is finished with (its end acknowledged, given up or idle). Set before
  // Start.
  void OnDone(std::function<void()> fn) { on_done_ = std::move(fn); }
  // Starts the timer, as a member of `group` when given (which must then be waited for before it
  // goes). Called once by whoever made the session.
  void Start(common::runtime::TaskGroup* group = nullptr);
  // Ends at once, sending nothing (the underlay is gone).
  void Abort();

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Error Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override { return link_->peer; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }

 private:
  struct Outgoing {
    uint8_t type = 0;
    uint32_t seq = 0;
    std::vector<std::byte> payload;
    Duration sent_at{};
    Duration rto{};
    int sendings = 0;
    bool fast_resent = false;
  };
  struct Incoming {
    uint8_t type = 0;
    std::vector<std::byte> payload;
  };

  static Task<void> TickLoop(std::shared_ptr<UdpSession> self);
  // Under the lock.
  void Transmit(Outgoing& o, Duration now);
  void SendAck();
  void Pump(Duration now);
  void EnterRecovery(Duration now);
  void Tick(Duration now);
  void Deliver();
  uint16_t Window() const;
  // Whether data leaves at low entropy: the pattern asks for it and, on a server, the session's
  // client sent so first.
  bool LowEntropy() const;
  size_t PieceSize() const { return link_->PieceSize(LowEntropy()); }
  void Finish();  // under the lock: the session is over; on_done_ runs after the lock
  void ArmDeadline(common::net::deadline::PipeDeadline& deadline, Deadline d);
  void RunDoneIfFinished();

  const Executor ex_;
  const std::shared_ptr<UdpLink> link_;
  const uint32_t id_;
  std::function<void()> on_done_;

  common::runtime::Event ended_;  // set once finished: the timer's task stops at once
  common::net::deadline::Waiters w_;  // guards everything below
  common::net::deadline::PipeDeadline read_deadline_;
  common::net::deadline::PipeDeadline write_deadline_;
  bool opened_ = false;       // client: the open request is queued
  bool established_ = false;  // client: the open response has come
  bool peer_low_entropy_ = false;  // server: the client sent low-entropy data
  uint32_t next_seq_ = 0;
  std::deque<Outgoing> unsent_;
  std::map<uint32_t, Outgoing> in_flight_;
  uint32_t peer_unack_ = 0;
  int same_unack_ = 0;
  uint32_t peer_window_ = 256;
  double cwnd_ = 32;
  double ssthresh_ = 128;  // slow start ends here before any loss
  // After a loss, until everything sent before it is acknowledged.
  bool recovering_ = false;
  uint32_t recover_ = 0;
  Duration recovery_start_{};
  Duration srtt_{}, rttvar_{};
  Duration rto_;
  uint32_t rcv_next_ = 0;
  std::map<uint32_t, Incoming> out_of_order_;
  std::deque<std::vector<std::byte>> readable_;
  size_t read_head_ = 0;  // bytes of readable_.front() already read
  size_t readable_bytes_ = 0;
  uint16_t advertised_ = 0;
  bool ack_due_ = false;
  uint32_t unacked_in_ = 0;  // in-order data segments taken since our last acknowledgement
  Duration last_sent_{}, last_heard_{}, heartbeat_after_{};
  bool local_closed_ = false;   // Close was called
  bool closing_ = false;        // our close request is queued
  bool remote_closed_ = false;  // the peer's close request came in order
  bool finished_ = false;
  bool done_ran_ = false;
  Error fault_;
};

using UdpSessionPtr = std::shared_ptr<UdpSession>;

// The client side of one UDP underlay: its own socket to one server address, any number of
// sessions on it.
class UdpUnderlay : public std::enable_shared_from_this<UdpUnderlay> {
 public:
  // `pc` is the underlay's own; `server` the address it talks to.
  static std::shared_ptr<UdpUnderlay> Start(common::net::PacketConnPtr pc, common::net::Addr server, const Key& key,
                                            std::string username, Shaping shaping);
  ~UdpUnderlay();

  // A new session; its request goes out with its first write.
  common::net::ConnPtr Open();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  size_t NumSessions() const;
  // Payload bytes carried so far, the larger direction.
  uint64_t Carried() const;
  void Close();

  struct Private {};
  explicit UdpUnderlay(Private) {}

 private:
  static Task<void> ReadLoop(std::shared_ptr<UdpUnderlay> self);
  void Dispatch(std::span<const std::byte> datagram);

  std::shared_ptr<UdpLink> link_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, UdpSessionPtr> sessions_;
  std::atomic<bool> closed_{false};
};

// The server side over one socket: sessions by client address and session ID, each owned by the
// user whose key opened it. Runs until the socket is closed, then ends every session and returns
// once the tasks it started for them (their timers and `on_session`) have ended.
Task<void> ServeDatagrams(common::net::PacketConnPtr pc, std::shared_ptr<const ServerSettings> settings,
                          OnSession on_session);

}  // namespace ferrox::transport::mieru
