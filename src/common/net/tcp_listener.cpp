#include "common/net/tcp_listener.hpp"

#include <sys/socket.h>

#include "common/net/socket_io.hpp"
#include "common/net/tcp_conn.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(const Executor& ex, const ip::tcp::endpoint& ep) {
  auto acceptor = TRY(detail::OpenDescriptor<ip::tcp::acceptor>(ex, ep.protocol(), SOCK_STREAM));
  boost::system::error_code ec;
  acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return FromAsio(ec);
  return std::make_shared<TcpListener>(Private{}, ex, std::move(acceptor));
}

TcpListener::TcpListener(Private, const Executor& ex, ip::tcp::acceptor acceptor)
    : ex_(ex), acceptor_(std::move(acceptor)), io_(std::make_shared<detail::DeadlineIo>(ex)) {
  boost::system::error_code ec;
  local_ep_ = acceptor_.local_endpoint(ec);
  if (!ec) local_ = TcpAddr(local_ep_);
}

Task<Result<ConnPtr>> TcpListener::AcceptOn(Executor ex) {
  CO_TRY(int fd, co_await detail::AcceptDescriptor(*io_, acceptor_));
  auto socket = detail::AdoptDescriptor<ip::tcp::socket>(ex, local_ep_.protocol(), fd);
  if (!socket) co_return socket.error();
  co_return ConnPtr(TcpConn::Make(std::move(*socket)));
}

Error TcpListener::Close() { return detail::CloseOnce(*io_, acceptor_); }

}  // namespace ferrox::common::net
