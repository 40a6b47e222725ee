#include "common/net/tcp_conn.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/drained_wait.hpp"
#include "common/net/deadline/socket_io.hpp"
#include "common/sockopt/socket_config.hpp"
#include "context/asio_bind.hpp"
#include "context/context.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

Addr TcpAddr(const ip::tcp::endpoint& ep) {
  return Addr::Tcp(AddrPort{IPAddr::FromAsio(ep.address()).Unmap(), ep.port()});
}

Result<ip::tcp::socket> OpenTcpSocket(const Executor& ex, ip::tcp protocol) {
  auto socket = detail::OpenDescriptor<ip::tcp::socket>(ex, protocol, SOCK_STREAM);
  // Nothing can arrive before the connect, and every arrival after it is reported: the relay's
  // first wait for the answer needs no re-arm (drained_wait.hpp).
  if (socket) detail::drained::NoteDrained(detail::drained::ImplOf(*socket), asio::detail::reactor::read_op);
  return socket;
}

std::shared_ptr<TcpConn> TcpConn::Make(ip::tcp::socket socket, bool inherited, Addr local, Addr remote) {
  return std::make_shared<TcpConn>(Private{}, std::move(socket), inherited, std::move(local), std::move(remote));
}

std::shared_ptr<TcpConn> TcpConn::WithEnds(ip::tcp::socket socket, bool inherited, const ip::tcp::endpoint* local,
                                           const ip::tcp::endpoint& remote) {
  return std::make_shared<TcpConn>(Private{}, std::move(socket), inherited, local, remote);
}

TcpConn::TcpConn(Private, ip::tcp::socket socket, bool inherited, Addr local, Addr remote)
    : SocketConn(std::move(socket), TcpAddr, std::move(local), std::move(remote)), reports_queued_(inherited) {
  if (!inherited) SetNoDelay();
}

TcpConn::TcpConn(Private, ip::tcp::socket socket, bool inherited, const ip::tcp::endpoint* local,
                 const ip::tcp::endpoint& remote)
    : SocketConn(std::move(socket), TcpAddr, local, remote), reports_queued_(inherited) {
  if (!inherited) SetNoDelay();
}

void TcpConn::SetNoDelay() {
  boost::system::error_code ec;
  // Proxied protocols write small records (handshakes, requests) and then wait for an answer;
  // with Nagle's algorithm each would wait for the acknowledgement of the one before.
  KernelSocket().set_option(ip::tcp::no_delay(true), ec);
}

Error TcpConn::Close() {
  if (keep_alive_pending_.exchange(false, std::memory_order_acq_rel)) keep_alive_.Cancel();
  return SocketConn::Close();
}

Error TcpConn::KeepAliveLater(Duration keep_alive, const sockopt::KeepAliveConfig& cfg) {
  if (!sockopt::SetsKeepAlive(keep_alive, cfg)) return {};
  struct Settings {
    Duration keep_alive;
    sockopt::KeepAliveConfig cfg;
    Error err;
  };
  // On the descriptor while it is open, with Close held off meanwhile: a descriptor number closed
  // and reused is never touched.
  const auto apply = [](TcpConn& conn, Settings& s) {
    conn.CallOnDescriptor(
        [](int fd, void* arg) -> ssize_t {
          auto& s = *static_cast<Settings*>(arg);
          s.err = sockopt::ApplyKeepAlive(fd, s.keep_alive, s.cfg);
          return 0;
        },
        &s);
    return std::move(s.err);
  };
  if (sockopt::KeepAliveWithinBounds(keep_alive, cfg)) {
    keep_alive_ = runtime::ArmOnOwnLoop(
        GetClock().Monotonic() + kKeepAliveAfter,
        [weak = std::weak_ptr(std::static_pointer_cast<TcpConn>(shared_from_this())), keep_alive, cfg, apply] {
          auto self = weak.lock();
          if (!self || !self->keep_alive_pending_.exchange(false, std::memory_order_acq_rel)) return;
          Settings s{keep_alive, cfg, {}};
          apply(*self, s);  // within bounds: nothing to report
        });
    if (keep_alive_) {
      keep_alive_pending_.store(true, std::memory_order_release);
      return {};
    }
  }
  Settings s{keep_alive, cfg, {}};
  return apply(*this, s);
}

Task<Result<std::shared_ptr<TcpConn>>> TcpConn::Dial(const Executor& ex, const ip::tcp::endpoint& ep,
                                                     const context::ContextPtr& ctx) {
  CO_TRY(auto socket, OpenTcpSocket(ex, ep.protocol()));
  boost::system::error_code ec;
  if (ctx) {
    std::tie(ec) = co_await context::Bind(ctx, socket.async_connect(ep, asio::deferred));
    if (ec == asio::error::operation_aborted && ctx->IsDone()) co_return ctx->Err();
  } else {
    std::tie(ec) = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return FromAsio(ec);
  co_return WithEnds(std::move(socket), false, nullptr, ep);
}

}  // namespace ferrox::common::net
