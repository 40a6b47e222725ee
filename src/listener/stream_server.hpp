// The accept side every TCP listener of the engine shares: one task accepting until the listener
// is closed, a back-off between failed accepts while it is open (logged once per run of failures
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
  // Called in the accept task for each accepted connection; starts its own task for it.
  using OnConn = std::function<void(common::net::ConnPtr conn)>;

  // Whether the served protocol opens with a handshake of the client's.
  enum class Handshake {
    kBounded,  // yes: each connection arrives with the handshake bound armed; the inbound ends it
    kNone,     // no (redirect, transparent, fixed-target): connections carry traffic from the start
  };

  // Starts the accept task on the listener's executor.
  static std::shared_ptr<StreamServer> Start(common::net::ListenerPtr listener, std::string raw_addr, OnConn on_conn,
                                             Handshake handshake = Handshake::kBounded);

  // The bound address ("127.0.0.1:7890").
  std::string Address() const { return listener_->LocalAddr().String(); }
  // The address as configured.
  std::string RawAddress() const { return addr_; }
  // Marks the server closed, then closes its socket (the accept task ends at its next failure);
  // accepted connections live on. Any thread.
  Error Close() {
    closed_.store(true, std::memory_order_release);
    return listener_->Close();
  }

  // True once the loop task has ended (after Close), so callers can wait for it to be gone.
  bool Done() const { return done_.load(std::memory_order_acquire); }

  struct Private {};
  StreamServer(Private, common::net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}

 private:
  static Task<void> AcceptLoop(std::shared_ptr<StreamServer> self, OnConn on_conn, Handshake handshake);

  common::net::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> done_{false};
};

using StreamServerPtr = std::shared_ptr<StreamServer>;

}  // namespace ferrox::listener
