#include "component/dialer/connect_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/asio_error.hpp"
#include "context/asio_bind.hpp"

namespace ferrox::component::dialer {

namespace ip = asio::ip;
using common::net::IPAddr;
using context::ContextPtr;

namespace {

// Whether a loopback connect that reported "in progress" has its connection already. On loopback
// the handshake is over by the time connect returns: such a socket needs no wait for writability
// (an epoll re-arm and a round through the reactor) and no question for the outcome. A context
// that is done fails the dial as the wait would.
bool ConnectedAlready(const ContextPtr& ctx, const IPAddr& ip, int fd) {
  if (!ip.IsLoopback() || (ctx && ctx->IsDone())) return false;
  uint8_t state = 0;  // tcp_info begins with the connection's state
  socklen_t len = sizeof state;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &len) == 0 && len == sizeof state && state == TCP_ESTABLISHED;
}

}  // namespace

Task<Error> ConnectSocket(const ContextPtr& ctx, ip::tcp::socket& sock, const ip::tcp::endpoint& ep, const IPAddr& ip) {
  const int fd = static_cast<int>(sock.native_handle());
  boost::system::error_code ec;
  // The connect goes straight to the descriptor, and its outcome is read once the socket turns
  // writable: Asio's own connect would first ask the kernel again whether it is writable.
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      ec.assign(errno, asio::error::get_system_category());
    } else if (!ConnectedAlready(ctx, ip, fd)) {
      if (ctx) {
        std::tie(ec) = co_await context::Bind(ctx, sock.async_wait(ip::tcp::socket::wait_write, asio::deferred));
        if (ec == asio::error::operation_aborted && ctx->IsDone()) co_return ctx->Err();
      } else {
        std::tie(ec) =
            co_await sock.async_wait(ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (!ec && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) ec.assign(err, asio::error::get_system_category());
    }
  }
  if (ec) co_return Error::Wrap("connect", common::net::FromAsio(ec));
  co_return Error{};
}

}  // namespace ferrox::component::dialer
