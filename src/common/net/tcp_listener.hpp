// TcpListener: a Listener on a kernel TCP socket. Accepted sockets are close-on-exec (accept4).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/net/conn.hpp"
#include "common/net/listening_ports.hpp"
#include "common/net/socket_listener.hpp"

namespace ferrox::common::net {

class TcpConn;

extern template class detail::SocketListener<asio::ip::tcp, TcpConn>;

class TcpListener final : public detail::SocketListener<asio::ip::tcp, TcpConn> {
 public:
  // Binds and listens on `ep` (port 0: an ephemeral port; see LocalAddr), with SO_REUSEADDR.
  // Accepted connections run on `ex`.
  static Result<std::shared_ptr<TcpListener>> Listen(const Executor& ex, const asio::ip::tcp::endpoint& ep);

  using SocketListener::LocalEndpoint;

  // Has a new connection wake only one of the threads whose listeners watch this socket, a sleeping
  // one where any sleeps, in the order they asked (several listeners over duplicates of one
  // descriptor, on different threads). Before the first Accept; on failure nothing changes.
  Error WatchExclusively();

  struct Private {};
  // `acceptor` is bound; its port counts as one of the process's listening ports from here on.
  TcpListener(Private, const Executor& ex, asio::ip::tcp::acceptor acceptor);

 private:
  PortHold port_hold_;
};

}  // namespace ferrox::common::net
