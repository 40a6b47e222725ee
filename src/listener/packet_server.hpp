// The datagram side of the listeners (the SOCKS5 relay, the fixed-target UDP tunnel): one task
// reading pooled 16 KiB buffers until the socket is closed, with a back-off between failed reads
// while it is open; replies go out through SendDatagram from any task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/conn.hpp"
#include "common/net/send_datagram.hpp"

namespace ferrox::listener {

inline constexpr size_t kDatagramBuffer = 16 * 1024;

class PacketServer : public std::enable_shared_from_this<PacketServer> {
 public:
  // Called in the read task with each datagram: its buffer (owned from then on), its length and
  // its sender.
  using OnPacket = std::function<void(common::buf::PooledBuffer buf, size_t n, const common::net::Addr& from)>;

  static std::shared_ptr<PacketServer> Start(common::net::PacketConnPtr pc, std::string raw_addr, OnPacket on_packet);

  // The socket's local address.
  std::string Address() const { return pc_->LocalAddr().String(); }
  std::string RawAddress() const { return addr_; }
  const common::net::PacketConnPtr& Conn() const { return pc_; }
  // Marks the server closed, then closes the socket. Any thread.
  Error Close() {
    closed_.store(true, std::memory_order_release);
    return pc_->Close();
  }

  // True once the loop task has ended (after Close), so callers can wait for it to be gone.
  bool Done() const { return done_.load(std::memory_order_acquire); }

  struct Private {};
  PacketServer(Private, common::net::PacketConnPtr pc, std::string addr) : pc_(std::move(pc)), addr_(std::move(addr)) {}

 private:
  static Task<void> ReadLoop(std::shared_ptr<PacketServer> self, OnPacket on_packet);

  common::net::PacketConnPtr pc_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> done_{false};
};

// Replies leave at once, from any task (common/net/send_datagram.hpp).
using common::net::SendDatagram;

// An awaitable that is already done. Reply paths compute their result before returning it, so
// nothing they were handed by reference has to outlive the call.
Task<IoResult> Ready(IoResult r);

}  // namespace ferrox::listener
