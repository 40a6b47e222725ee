#include "common/net/tcp_listener.hpp"

#include "common/net/asio_error.hpp"
#include "common/net/deadline/drained_wait.hpp"
#include "common/net/deadline/socket_io.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_conn.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(const Executor& ex, const ip::tcp::endpoint& ep) {
  auto acceptor = TRY(detail::OpenDescriptor<ip::tcp::acceptor>(ex, ep.protocol(), SOCK_STREAM));
  boost::system::error_code ec;
  if (sys::AllowRebind(static_cast<int>(acceptor.native_handle())) != 0) return Error::FromErrno(errno);
  acceptor.bind(ep, ec);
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
  const int fd = static_cast<int>(acceptor_.Get().native_handle());
  const int one = 1;
  options_inherited_ = sys::Protocol(fd) == IPPROTO_TCP && sys::SetOption(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
                       sys::EnableQueueReports(fd);
}

Error TcpListener::WatchExclusively() {
  if (Error e = detail::WatchExclusively(acceptor_.Get())) return e;
  exclusive_ = true;
  return {};
}

}  // namespace ferrox::common::net
