// The accept side every TCP listener of the engine shares: one task accepting until the listener
// is closed (one per shard, on the shard's thread, for a listener spread over the I/O threads), a back-off between failed accepts while it is open (logged once per run of failures
// when the process is out of descriptors), the handshake bound armed on each accepted connection
// (listener/handshake.hpp), and the configured address kept for the registry's comparison.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/net/listener.hpp"

namespace ferrox::listener {

class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  // Called in the accept task for each accepted connection; starts its own task for it. With a
  // listener of several shards, it is called from each shard's thread at once.
  using OnConn = std::function<void(common::net::ConnPtr conn)>;

  // Whether the served protocol opens with a handshake of the client's.
  enum class Handshake {
    kBounded,  // yes: each connection arrives with the handshake bound armed; the inbound ends it
    kNone,     // no (redirect, transparent, fixed-target): connections carry traffic from the start
  };

  // Starts the accept task (a task per shard on its executor).
  static std::shared_ptr<StreamServer> Start(common::net::ListenerPtr listener, std::string raw_addr, OnConn on_conn,
                                             Handshake handshake = Handshake::kBounded);

  // The bound address ("127.0.0.1:7890").
  std::string Address() const { return listener_->LocalAddr().String(); }
  // The address as configured.
  std::string RawAddress() const { return addr_; }
  // Marks the server closed, then closes its sockets (the accept tasks end at their next failure);
  // accepted connections live on. Any thread.
  Error Close() {
    closed_.store(true, std::memory_order_release);
    return listener_->Close();
  }

  // True once every accept task has ended (after Close), so callers can wait for them to be gone.
  bool Done() const { return done_.load(std::memory_order_acquire); }

  struct Private {};
  StreamServer(Private, common::net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}

 private:
  static Task<void> AcceptLoop(std::shared_ptr<StreamServer> self, common::net::ListenerPtr listener, OnConn on_conn,
                               Handshake handshake);

  common::net::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> done_{false};
  std::atomic<size_t> loops_{0};  // accept tasks still running
  std::atomic<bool> short_logged_{false};
};

using StreamServerPtr = std::shared_ptr<StreamServer>;

}  // namespace ferrox::listener
