#include "common/net/tcp_listener.hpp"

#include <sys/socket.h>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/socket_io.hpp"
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
    : SocketListener(ex, std::move(acceptor), TcpAddr) {}

}  // namespace ferrox::common::net
