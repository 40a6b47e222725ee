// TcpListener: a Listener on a kernel TCP socket. Accepted sockets are close-on-exec (accept4).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/net/conn.hpp"
#include "common/net/deadline_io.hpp"

namespace ferrox::common::net {

class TcpListener final : public Listener {
 public:
  // Binds and listens on `ep` (port 0: an ephemeral port; see LocalAddr), with SO_REUSEADDR.
  // Accepted connections run on `ex`.
  static Result<std::shared_ptr<TcpListener>> Listen(const Executor& ex, const asio::ip::tcp::endpoint& ep);

  // Waits for the next connection; after Close, Error::Closed().
  Task<Result<ConnPtr>> Accept() override { return AcceptOn(ex_); }
  // Accept, with the connection placed on `ex` (inbound listeners hand each session the next I/O
  // thread: runtime::IoExecutor()).
  Task<Result<ConnPtr>> AcceptOn(Executor ex);
  // Closes the socket and ends a pending Accept; idempotent.
  Error Close() override;
  Addr LocalAddr() const override { return local_; }
  asio::ip::tcp::endpoint LocalEndpoint() const { return local_ep_; }

  struct Private {};
  TcpListener(Private, const Executor& ex, asio::ip::tcp::acceptor acceptor);

 private:
  Executor ex_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<detail::DeadlineIo> io_;
  asio::ip::tcp::endpoint local_ep_;
  Addr local_;
};

}  // namespace ferrox::common::net
