/*
 * Accepts redirected TCP connections and UDP datagrams and hands them to the tunnel with their
 * original destination as the target. Both kinds of socket are opened as plain descriptors, so
 * that the transparent option is set before the bind, and are then given to asio. For TCP the
 * destination is the accepted connection's local address; for UDP the ReadLoop task gets it with
 * each datagram. UDPListener and its ReadLoop share one State, whose closed flag ends the loop.
 */
#include "listener/tproxy/tproxy.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/inbound/util.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/loopback/detector.hpp"
#include "listener/backoff.hpp"
#include "listener/packet_server.hpp"
#include "platform/transparent.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::tproxy {

namespace ip = asio::ip;
using common::net::Addr;
using common::net::AddrPort;
using common::net::IPAddr;

namespace {

struct Bind {
  ip::address addr;
  uint16_t port = 0;
  bool any = false;  // empty host: every interface of both families
};

// Splits "host:port" into what the sockets need. An empty host, as in ":7893", becomes the IPv6
// unspecified address with `any` set, and the callers then turn off v6-only so that IPv4 arrives
// on the same socket.
Result<Bind> ParseBind(std::string_view address) {
  auto hp = TRY(common::net::SplitHostPort(address));
  Bind b;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  // The whole text must be a number: "7893x" stops at the x and 70000 is over the range, so both
  // are refused. Port 0 passes and leaves the choice to the system.
  if (ec != std::errc() || p != hp.port.data() + hp.port.size() || port > 65535) {
    return Error::Format("invalid port {}", hp.port);
  }
  b.port = static_cast<uint16_t>(port);
  if (hp.host.empty()) {
    b.any = true;
    b.addr = ip::address_v6::any();
    return b;
  }
  // Only "localhost" is replaced, and by the IPv4 loopback alone.
  auto parsed = TRY(IPAddr::Parse(hp.host == "localhost" ? std::string("127.0.0.1") : hp.host));
  b.addr = parsed.Unmap().ToAsio();
  return b;
}

// A close-on-exec, non-blocking socket of the bind address's family.
Result<int> OpenSocket(const Bind& b, int type, bool transparent) {
  const bool v6 = b.addr.is_v6();
  int fd = common::net::sys::OpenSocket(v6 ? AF_INET6 : AF_INET, type, 0);
  if (fd < 0) return Error::FromErrno(errno);
  // On failure the descriptor is closed here; on success it belongs to the caller.
  if (transparent) {
    if (Error e = platform::SetTransparent(fd, v6)) {
      common::net::sys::CloseSocket(fd);
      return e;
    }
  }
  return fd;
}

}  // namespace

Result<common::net::ListenerPtr> BindTCP(std::string_view address, bool transparent) {
  Bind b = TRY(ParseBind(address));
  int fd = TRY(OpenSocket(b, SOCK_STREAM, transparent));
  const Executor ex = common::runtime::IoExecutor();
  ip::tcp::acceptor acceptor(ex);
  const ip::tcp::endpoint ep(b.addr, b.port);
  boost::system::error_code ec;
  // Until assign succeeds the descriptor is still ours to close. After it the acceptor owns it,
  // and the later error return needs no close.
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    common::net::sys::CloseSocket(fd);
    return common::net::FromAsio(ec);
  }
  // The options have to come before the bind to affect it. Their errors are overwritten by the
  // bind's, so a failed option alone does not stop the listener.
  acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (b.any) acceptor.set_option(ip::v6_only(false), ec);
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Wrap(fmt::format("listen tcp {}", address), common::net::FromAsio(ec));
  return common::net::ListenerPtr(
      std::make_shared<common::net::TcpListener>(common::net::TcpListener::Private{}, ex, std::move(acceptor)));
}

namespace {
// As the tunnel listener: the record is made at once and the connection's task is the tunnel's own.
void handleTCP(common::net::ConnPtr conn, const constant::TunnelPtr& tunnel, const Additions& additions) {
  // A transparent socket's local address is the destination the client addressed.
  const Addr local = conn->LocalAddr();
  const auto* ap = local.IP();
  if (!ap) {
    conn->Close();
    return;
  }
  auto [c, md] = adapter::inbound::NewSocket(transport::socks5::AddrFromStdAddrPort({ap->addr.Unmap(), ap->port}),
                                             std::move(conn), constant::Type::kTProxy, additions);
  // Taken in a statement of its own because `c` is moved in the next one, where the order of
  // evaluating the arguments is not fixed.
  const Executor session_ex = common::runtime::SessionExecutor(c->GetExecutor());
  common::runtime::Spawn(session_ex, constant::HandOffTCPHolding(tunnel, std::move(c), std::move(md)), "tproxy connection");
}

// Shared by the TCP and UDP listeners; additions given by the caller replace the defaults
// entirely.
Additions DefaultAdditions(Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TPROXY"), adapter::inbound::WithSpecialRules("")};
  }
  return additions;
}
}  // namespace

Result<StreamServerPtr> New(std::string_view address, constant::TunnelPtr tunnel, Additions additions) {
  auto l = TRY(BindTCP(address, true));
  // The engine's own connections may come back through this listener under any address.
  auto hold = component::loopback::HoldTransparentInbound();
  // The callback carries `hold`, so it is kept for as long as an accept task has a copy of the
  // callback.
  return StreamServer::Start(
      std::move(l), std::string(address),
      [tunnel, additions = DefaultAdditions(std::move(additions)), hold](common::net::ConnPtr conn) {
        handleTCP(std::move(conn), tunnel, additions);
      },
      StreamServer::Handshake::kNone);
}

// ---- UDP

struct UDPListener::State {
  explicit State(const Executor& ex) : sock(ex) {}
  ip::udp::socket sock;
  // Set by Close on any thread and read by ReadLoop after each wait, to tell a deliberate close
  // from a failure worth retrying.
  std::atomic<bool> closed{false};
};

namespace {

// One received datagram: it owns the buffer, of which the first n_ bytes are data, and keeps both
// ends' addresses for the reply.
class Packet final : public constant::UDPPacket {
 public:
  Packet(AddrPort client, AddrPort orig_dst, common::buf::PooledBuffer buf, size_t n)
      : client_(std::move(client)), orig_dst_(std::move(orig_dst)), buf_(std::move(buf)), n_(n) {}

  std::span<const std::byte> Data() const override { return {buf_.data(), n_}; }
  void Drop() override {
    buf_.reset();
    n_ = 0;
  }
  Addr LocalAddr() const override { return Addr::Udp(client_); }
  std::optional<Addr> InAddr() const override { return Addr::Udp(orig_dst_); }
  // The reply leaves from the address it came from (the original destination, or the address the
  // session mapped it back to), so the client sees the server it addressed.
  Task<IoResult> WriteBack(std::span<const std::byte> data, const Addr& from) override {
    const AddrPort* src = from.IP();
    // The listener's own socket is not involved; the source address is passed with each reply.
    // When `from` is not an IP address, the original destination takes its place.
    auto sent = platform::SendFrom(src ? *src : orig_dst_, client_, data);
    if (!sent) return Ready(IoResult{0, sent.error()});
    return Ready(IoResult{*sent, {}});
  }

 private:
  AddrPort client_;
  AddrPort orig_dst_;
  common::buf::PooledBuffer buf_;
  size_t n_;
};

// Waits until the socket is readable, then reads until nothing is left before waiting again. It
// ends only when a wait returns with the closed flag set.
Task<void> ReadLoop(std::shared_ptr<UDPListener::State> st, constant::TunnelPtr tunnel, Additions additions) {
  Backoff backoff;
  for (;;) {
    auto [ec] = co_await st->sock.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    // Checked before `ec`: closing the socket ends the wait with an error too, which would
    // otherwise be retried after the back-off.
    if (st->closed.load(std::memory_order_acquire)) co_return;
    if (ec) {
      co_await backoff.Wait();
      continue;
    }
    for (;;) {
      // Each round needs a new buffer, since the packet takes the last one with it.
      auto buf = common::buf::PooledBuffer::Get(kDatagramBuffer);
      auto d = platform::RecvWithOrigDst(st->sock.native_handle(), std::span(buf.data(), buf.capacity()));
      // A failed read leaves the inner loop after the back-off, so the next wait checks the closed
      // flag again.
      if (!d) {
        co_await backoff.Wait();
        break;
      }
      // An empty result means that no datagram is queued at the moment.
      if (!*d) break;
      backoff.Reset();
      const platform::OrigDstDatagram& got = **d;
      // Without an original destination there is no target, so the datagram is dropped.
      if (!got.orig_dst.IsValid()) continue;
      auto target = transport::socks5::AddrFromStdAddrPort(got.orig_dst);
      auto packet = std::make_shared<Packet>(got.from, got.orig_dst, std::move(buf), got.n);
      auto [p, md] = adapter::inbound::NewPacket(target, std::move(packet), constant::Type::kTProxy, additions);
      tunnel->HandleUDPPacket(std::move(p), std::move(md));
    }
  }
}

}  // namespace

Error UDPListener::Close() {
  // The flag is set before the close is posted, so the loop woken by that close is sure to see it.
  // Close returns without waiting for the socket to be closed.
  st_->closed.store(true, std::memory_order_release);
  // The socket belongs to its executor's thread; closing it there ends the pending wait.
  asio::post(st_->sock.get_executor(), [st = st_] {
    boost::system::error_code ec;
    st->sock.close(ec);
  });
  return {};
}

Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, Additions additions) {
  Bind b = TRY(ParseBind(address));
  int fd = TRY(OpenSocket(b, SOCK_DGRAM, true));
  // ReadLoop skips datagrams that come without an original destination, so a socket lacking this
  // option would be of no use and setup fails.
  if (Error e = platform::SetRecvOrigDstAddr(fd, b.addr.is_v6())) {
    common::net::sys::CloseSocket(fd);
    return e;
  }
  auto st = std::make_shared<UDPListener::State>(common::runtime::IoExecutor());
  const ip::udp::endpoint ep(b.addr, b.port);
  boost::system::error_code ec;
  st->sock.assign(ep.protocol(), fd, ec);
  if (ec) {
    common::net::sys::CloseSocket(fd);
    return common::net::FromAsio(ec);
  }
  st->sock.set_option(ip::udp::socket::reuse_address(true), ec);
  if (b.any) st->sock.set_option(ip::v6_only(false), ec);
  st->sock.bind(ep, ec);
  if (ec) return Error::Wrap(fmt::format("listen udp {}", address), common::net::FromAsio(ec));
  // Read back after the bind so that Address() shows the real port when port 0 was configured;
  // RawAddress() keeps the configured text.
  const auto local = st->sock.local_endpoint(ec);
  auto self = std::make_shared<UDPListener>(UDPListener::Private{}, st, std::string(address),
                                            common::net::UdpAddr(local).String());
  // The task holds the State, not the listener object: dropping the last UDPListenerPtr does not
  // stop it, Close does.
  common::runtime::Spawn(st->sock.get_executor(), ReadLoop(st, std::move(tunnel), DefaultAdditions(std::move(additions))),
                         "tproxy datagrams");
  return self;
}

}  // namespace ferrox::listener::tproxy
