#include "component/dialer/connect.hpp"

#include <cerrno>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/runtime/current.hpp"
#include "component/dialer/connect_socket.hpp"
#include "component/dialer/connected_udp.hpp"
#include "context/asio_bind.hpp"

namespace ferrox::component::dialer {

namespace ip = asio::ip;
using common::net::ConnPtr;
using common::net::IPAddr;
using context::ContextPtr;

namespace {

// The probe count of a socket that sets none: the system's (net.ipv4.tcp_keepalive_probes) as the
// engine started; -1 when unreadable.
int SystemKeepAliveCount() {
  static const int count = [] {
    std::ifstream f("/proc/sys/net/ipv4/tcp_keepalive_probes");
    int n = -1;
    return f >> n ? n : -1;
  }();
  return count;
}

// The keep-alive settings of a dialed socket, without the probe count where the system's is the
// one wanted already: a system call fewer per connection, for the same probes.
common::sockopt::KeepAliveConfig DialKeepAlive(common::sockopt::KeepAliveConfig c) {
  constexpr int kDefaultCount = 9;  // what a count of 0 asks for
  if (c.enable && c.count >= 0 && (c.count == 0 ? kDefaultCount : c.count) == SystemKeepAliveCount()) c.count = -1;
  return c;
}

std::string FamilyNetwork(std::string_view network, const IPAddr& ip) {
  return std::string(network.substr(0, 3)) + (ip.Is4() ? "4" : "6");
}

}  // namespace

Task<Result<ConnPtr>> ConnectTcp(ContextPtr ctx, std::string network, IPAddr ip, uint16_t port, std::string target,
                                 const common::sockopt::SocketDialer& d) {
  // The socket belongs to the loop beneath the session's strand: its waits then keep no strand.
  const Executor ex = common::runtime::LoopBeneath(co_await asio::this_coro::executor);
  CO_TRY(auto sock, common::net::OpenTcpSocket(ex, ip.Is4() ? ip::tcp::v4() : ip::tcp::v6()));
  int fd = static_cast<int>(sock.native_handle());
  // The target text is written only when something reads it.
  auto target_text = [&]() -> const std::string& {
    if (target.empty()) target = common::net::AddrPort{ip, port}.String();
    return target;
  };
  auto fail = [&](const Error& cause) {
    return Error::Wrap(fmt::format("dial {} {}", network, target_text()), cause);
  };
  // Keep-alive is put on once the connection has lived a second: most never need it. Settings the
  // kernel refuses fail the dial before it connects.
  const auto calls = common::sockopt::KeepAliveCallsOf(d.keep_alive, DialKeepAlive(d.keep_alive_config));
  const bool keep_alive_later = calls && calls->WithinBounds();
  if (calls && !keep_alive_later) {
    if (Error e = common::sockopt::ApplyKeepAliveCalls(fd, *calls)) co_return fail(e);
  }
  if (!d.controls.empty()) {
    if (Error e = common::sockopt::RunControls(d.controls, ctx, FamilyNetwork(network, ip), target_text(), fd)) {
      co_return fail(e);
    }
  }
  boost::system::error_code ec;
  if (d.local_addr) {
    sock.bind(ip::tcp::endpoint(d.local_addr->addr.ToAsio(), d.local_addr->port), ec);
    if (ec) co_return fail(Error::Wrap("bind", common::net::FromAsio(ec)));
  }
  ip::tcp::endpoint ep(ip.ToAsio(), port);
  if (Error e = co_await ConnectSocket(ctx, sock, ep, ip)) co_return fail(e);
  auto conn = common::net::TcpConn::Make(std::move(sock), false, {}, common::net::TcpAddr(ep));
  if (keep_alive_later) {
    if (Error e = conn->KeepAliveLater(*calls)) {
      conn->Close();
      co_return fail(e);
    }
  }
  co_return ConnPtr(std::move(conn));
}

Task<Result<ConnPtr>> ConnectUdp(ContextPtr ctx, std::string network, IPAddr ip, uint16_t port, std::string target,
                                 const common::sockopt::SocketDialer& d) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const Error& cause) { return Error::Wrap(fmt::format("dial {} {}", network, target), cause); };
  auto proto = ip.Is4() ? ip::udp::v4() : ip::udp::v6();
  int fd = common::net::sys::OpenSocket(proto.family(), SOCK_DGRAM, 0);
  if (fd < 0) co_return fail(Error::FromErrno(errno));
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(proto, fd, ec);
  if (ec) {
    common::net::sys::CloseSocket(fd);
    co_return fail(common::net::FromAsio(ec));
  }
  if (Error e = common::sockopt::RunControls(d.controls, ctx, FamilyNetwork(network, ip), target, fd)) {
    co_return fail(e);
  }
  if (d.local_addr) {
    sock.bind(ip::udp::endpoint(d.local_addr->addr.ToAsio(), d.local_addr->port), ec);
    if (ec) co_return fail(Error::Wrap("bind", common::net::FromAsio(ec)));
  }
  // A UDP connect only fixes the peer: it never waits.
  sock.connect(ip::udp::endpoint(ip.ToAsio(), port), ec);
  if (ec) co_return fail(Error::Wrap("connect", common::net::FromAsio(ec)));
  co_return ConnPtr(ConnectedUdpConn::Make(std::move(sock)));
}

}  // namespace ferrox::component::dialer
