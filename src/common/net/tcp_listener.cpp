#include "common/net/tcp_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/drained_wait.hpp"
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
    : SocketListener(ex, std::move(acceptor), TcpAddr) {
  if (local_ep_.port() != 0) port_hold_ = HoldListeningPort(local_ep_.port());
  // A plain TCP listening socket hands TCP_NODELAY down to the sockets it accepts: set once here,
  // it spares each connection a system call. A multipath listener's connections set it themselves.
  // TCP_INQ comes down with it: the relay learns from a read whether another would find anything.
  const int fd = acceptor_.Get().native_handle();
  int protocol = 0;
  socklen_t len = sizeof protocol;
  const int one = 1;
  options_inherited_ = ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP &&
                       ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
                       ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
}

Error TcpListener::WatchExclusively() {
  if (Error e = detail::drained::WatchExclusively(detail::drained::ImplOf(acceptor_.Get()))) return e;
  exclusive_ = true;
  return {};
}

}  // namespace ferrox::common::net
