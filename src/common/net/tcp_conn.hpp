// TcpConn: a Conn on a kernel TCP socket, with per-direction deadlines, offering its socket to
// the relay's in-kernel copy (KernelStream).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/net/conn.hpp"
#include "common/net/socket_conn.hpp"
#include "common/net/stream_socket.hpp"
#include "common/sockopt/socket_config.hpp"

namespace ferrox::context {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace ferrox::context

namespace ferrox::common::net {

// A close-on-exec, non-blocking TCP socket of `protocol`'s family, not yet connected (for dialers
// that set options before connecting).
Result<asio::ip::tcp::socket> OpenTcpSocket(const Executor& ex, asio::ip::tcp protocol);

extern template class detail::SocketConn<asio::ip::tcp>;

class TcpConn final : public detail::SocketConn<asio::ip::tcp> {
 public:
  // Wraps a connected socket; its descriptor must already be close-on-exec (OpenTcpSocket, the
  // listener's accept). `inherited`: the socket has TCP_NODELAY and TCP_INQ already (inherited from
  // its listening socket). `local` and `remote`: its ends where the caller knows them (empty: asked
  // of the kernel when wanted).
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket, bool inherited = false, Addr local = {},
                                       Addr remote = {});
  // Make with the ends as the accept or the connect had them (cheaper than as Addrs): `remote` is
  // the peer's, `local` (null when unknown: asked of the kernel when wanted) the socket's own.
  static std::shared_ptr<TcpConn> WithEnds(asio::ip::tcp::socket socket, bool inherited,
                                           const asio::ip::tcp::endpoint* local, const asio::ip::tcp::endpoint& remote);
  // Connects a new socket to `ep`; `ctx` (optional) cancels the attempt ("canceled" /
  // "deadline exceeded").
  static Task<Result<std::shared_ptr<TcpConn>>> Dial(const Executor& ex, const asio::ip::tcp::endpoint& ep,
                                                     const context::ContextPtr& ctx = nullptr);

  StreamSocket* KernelStream() override { return this; }
  bool ReportsQueued() const override { return reports_queued_; }
  Error Close() override;

  // Puts keep-alive (sockopt::ApplyKeepAliveCalls) on the socket once the connection has lived
  // kKeepAliveAfter, from the calling I/O thread; at once from any other thread, or when a value is
  // out of the kernel's bounds (the error is then returned, as the dial always reported it). The
  // kernel counts a connection's silence from its last arrival whenever keep-alive is switched on
  // (setting the idle time re-arms the probe timer for what is left of it), so the probes come when
  // they would have come; but a connection that ends within the second, as most proxied requests
  // do, never pays for the three system calls.
  Error KeepAliveLater(const sockopt::KeepAliveCalls& calls);
  static constexpr Duration kKeepAliveAfter = std::chrono::seconds(1);
  ~TcpConn() override;

  struct Private {};
  TcpConn(Private, asio::ip::tcp::socket socket, bool inherited = false, Addr local = {}, Addr remote = {});
  TcpConn(Private, asio::ip::tcp::socket socket, bool inherited, const asio::ip::tcp::endpoint* local,
          const asio::ip::tcp::endpoint& remote);

 private:
  void SetNoDelay();
  Error ApplyKeepAliveNow();

  // TCP_INQ is on (inherited from the listening socket; a dialed socket goes without: setting it
  // would cost a call per connection).
  bool reports_queued_ = false;
  // The connections of one I/O thread waiting for their keep-alive (tcp_conn.cpp).
  class Shelf;
  // The shelf this connection waits on, and its place there; null once it waits no more (its
  // keep-alive put on, or withdrawn by Close).
  std::atomic<Shelf*> shelf_{nullptr};
  uint64_t shelf_seq_ = 0;
  sockopt::KeepAliveCalls keep_alive_;
};

// The Addr of a TCP endpoint (IPv4-mapped IPv6 shown as IPv4, as the kernel reports dual-stack
// peers).
Addr TcpAddr(const asio::ip::tcp::endpoint& ep);

}  // namespace ferrox::common::net
