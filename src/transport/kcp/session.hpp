// One KCP session over UDP as a stream Conn: KCP (arq.hpp) under optional error correction
// (fec.hpp) under the packet cipher (crypt.hpp). A client session owns its packet connection and
// reads it itself; a server session is fed by the Listener that demultiplexes one packet connection
// by source address.
//
// Threading. The KCP state lives under one lock; Read, Write, Close, the deadlines and Input may
// be called from any thread. Packets leave through a sending task of the session's own, so that
// nothing waits on the socket while holding the lock; the flush timer is a task on the clock seam.
// Nothing is sent when a session closes: the peer notices through the multiplexer's keep-alive.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/net/conn.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "transport/kcp/arq.hpp"
#include "transport/kcp/crypt.hpp"
#include "transport/kcp/fec.hpp"
#include "transport/kcp/pacer.hpp"

namespace ferrox::transport::kcp {

struct SessionSettings {
  ArqSettings arq;
  size_t mtu = 1350;
  // Error correction shards; both 0 sends bare KCP (the receiver takes both forms anyway).
  size_t data_shards = 10;
  size_t parity_shards = 3;
  // Bytes per second that leave the socket (sealed packets), 0 for no limit.
  uint64_t rate_limit = 0;
};

class KcpConn final : public common::net::Conn {
 public:
  // `cipher` seals this session's packets; `open` is the separate cipher a client's own reader
  // uses (servers decrypt in the Listener).
  KcpConn(Executor ex, uint32_t conv, const SessionSettings& settings, const CipherSpec& cipher,
          common::net::PacketConnPtr pc, common::net::Addr remote);
  ~KcpConn() override;

  // A client session: owns `pc` and reads it until closed.
  static Result<std::shared_ptr<KcpConn>> Dial(uint32_t conv, const SessionSettings& settings, const CipherSpec& cipher,
                                               common::net::PacketConnPtr pc, common::net::Addr remote);

  uint32_t conv() const { return conv_; }
  // Takes one decrypted payload (FEC layer or KCP segments). Any thread.
  void Input(std::span<const std::byte> payload);
  // Called once when the session closes (the Listener forgets it). Set before use.
  void OnClose(std::function<void()> fn) { on_close_ = std::move(fn); }

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Error Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }

  // Starts the timer and sending tasks. Called once by whoever made the session.
  void Start();

 private:
  static Task<void> FlushLoop(std::shared_ptr<KcpConn> self);
  static Task<void> SendLoop(std::shared_ptr<KcpConn> self);
  static Task<void> ReadLoop(std::shared_ptr<KcpConn> self);
  // Seals one FEC-layer (or KCP) payload and queues it for the sending task. Under the lock.
  void Emit(std::span<const std::byte> payload);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  const Executor ex_;
  const uint32_t conv_;
  const common::net::PacketConnPtr pc_;
  const common::net::Addr remote_;
  const std::unique_ptr<PacketCipher> seal_;
  std::unique_ptr<PacketCipher> open_;  // client sessions only
  bool owns_pc_ = false;
  std::function<void()> on_close_;

  common::net::deadline::Waiters w_;  // guards the KCP state and the error correction
  common::net::deadline::PipeDeadline read_deadline_;
  common::net::deadline::PipeDeadline write_deadline_;
  std::optional<Arq> arq_;
  std::optional<FecEncoder> fec_out_;
  std::optional<FecDecoder> fec_in_;

  common::net::deadline::Waiters out_;  // guards queue_; the sending task parks here
  std::deque<std::vector<std::byte>> queue_;
  std::vector<std::vector<std::byte>> spare_;
  Pacer pacer_;  // the sending task's own

  std::atomic<bool> closed_{false};
};

using KcpConnPtr = std::shared_ptr<KcpConn>;

// The server side: reads one packet connection (which stays the caller's), makes a session per
// client address and hands the new ones out through Accept.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(common::net::PacketConnPtr pc, SessionSettings settings, CipherSpec cipher);

  // Starts reading. Any thread.
  void Start();
  // The next new session; fails once the packet connection failed or the listener was closed.
  Task<Result<KcpConnPtr>> Accept();
  // Stops reading and accepting; sessions already handed out go on until closed. Any thread.
  void Close();
  common::net::Addr Addr() const { return pc_->LocalAddr(); }

 private:
  static Task<void> ReadLoop(std::shared_ptr<Listener> self);
  void Dispatch(std::span<std::byte> packet, const common::net::Addr& from);

  const common::net::PacketConnPtr pc_;
  const SessionSettings settings_;
  const CipherSpec cipher_;
  std::unique_ptr<PacketCipher> open_;  // the read task's own

  std::mutex mu_;
  std::unordered_map<std::string, KcpConnPtr> sessions_;
  common::net::deadline::Waiters accept_;  // guards backlog_ and err_
  std::deque<KcpConnPtr> backlog_;
  Error err_;
  std::atomic<bool> closed_{false};
};

}  // namespace ferrox::transport::kcp
