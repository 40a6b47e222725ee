#include "adapter/inbound/listen.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/listener_shards.hpp"
#include "common/net/netip.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/unix_conn.hpp"
#include "constant/settings.hpp"
#include "common/runtime/runtime.hpp"
#include "common/net/udp_conn.hpp"
#include "common/sockopt/socket_config.hpp"
#include "component/keepalive/keepalive.hpp"

namespace ferrox::adapter::inbound {

namespace ip = asio::ip;
namespace sys = common::net::sys;
using common::net::IPAddr;

namespace {

// Queue length for fast-open requests not yet accepted.
constexpr int kFastOpenQueue = 256;

bool Checked(std::string_view network) {
  static constexpr std::string_view kNets[] = {"ip", "ip4", "ip6", "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"};
  return std::find(std::begin(kNets), std::end(kNets), network) != std::end(kNets);
}

struct Endpoint {
  IPAddr ip;  // invalid: every address
  uint16_t port = 0;
};

Result<Endpoint> ParseEndpoint(std::string_view address) {
  auto hp = common::net::SplitHostPort(address);
  if (!hp) return hp.error();
  Endpoint ep;
  if (!hp->host.empty()) ep.ip = TRY(IPAddr::Parse(hp->host));
  unsigned port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535) {
      return Error::Format("listen {}: invalid port", address);
    }
  }
  ep.port = static_cast<uint16_t>(port);
  return ep;
}

// Any address of the wanted family: the dual-stack "::" unless the network names IPv4.
template <typename Endpoint_>
Endpoint_ ToAsio(const Endpoint& ep, std::string_view network) {
  if (ep.ip.IsValid()) return Endpoint_(ep.ip.Unmap().Is4() ? ep.ip.Unmap().ToAsio() : ep.ip.ToAsio(), ep.port);
  if (network.ends_with('4')) return Endpoint_(ip::address_v4::any(), ep.port);
  return Endpoint_(ip::address_v6::any(), ep.port);
}

// Gives every accepted connection the keep-alive settings. A plain TCP connection inherits them
// from its listening socket, which has them already (four system calls fewer per connection); a
// multipath one gets them after its accept.
class KeepAliveListener final : public common::net::Listener {
 public:
  KeepAliveListener(std::shared_ptr<common::net::TcpListener> inner, common::sockopt::ListenConfig lc,
                    bool inherited, bool spread)
      : inner_(std::move(inner)), lc_(std::move(lc)), inherited_(inherited), spread_(spread) {}
  // A lone socket hands each accepted session to the next I/O thread, so one busy port uses every
  // core; a shard keeps it on its own thread (every thread has a shard).
  Task<Result<common::net::ConnPtr>> Accept() override {
    auto c = co_await (spread_ ? inner_->AcceptOn(common::runtime::IoExecutor()) : inner_->Accept());
    if (!inherited_ && c && (*c)->NativeHandle() >= 0) {
      common::sockopt::ApplyKeepAlive((*c)->NativeHandle(), lc_.keep_alive, lc_.keep_alive_config);
    }
    co_return c;
  }
  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::shared_ptr<common::net::TcpListener> inner_;
  common::sockopt::ListenConfig lc_;
  bool inherited_;
  bool spread_;
};

}  // namespace

Result<std::string> preResolve(std::string_view network, std::string_view address) {
  if (!Checked(network)) return std::string(address);
  auto hp = common::net::SplitHostPort(address);
  if (!hp || hp->host.empty()) return std::string(address);
  if (hp->host == "localhost") {
    const bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return common::net::JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->port);
  }
  if (!IPAddr::TryParse(hp->host)) return Error::Format("invalid network address: {}", address);
  return std::string(address);
}

namespace {

// What one TCP listening socket of an address is opened with, whichever thread it runs on.
struct TcpListenPlan {
  const context::ContextPtr& ctx;
  std::string_view network;
  std::string_view addr;  // as checked, for the controls and the error text
  ip::tcp::endpoint endpoint;
  bool dual_stack;  // the IPv6 wildcard takes IPv4 connections too
  bool mptcp;
  bool tfo;
  const common::sockopt::ListenConfig& lc;
};

struct BoundListenSocket {
  ip::tcp::acceptor acceptor;
  bool inherited;  // accepted connections inherit the keep-alive settings
};

Error ListenFailure(const TcpListenPlan& l, const boost::system::error_code& ec) {
  return Error::Wrap(fmt::format("listen {} {}", l.network, l.addr), common::net::FromAsio(ec));
}

// A TCP socket of `l` bound to `port` (the configured one for the first socket of an address), on
// `ex`, not yet listening. `reuse_port` lets it join the sockets already bound to the port.
Result<BoundListenSocket> BindListening(const Executor& ex, const TcpListenPlan& l, uint16_t port, bool reuse_port) {
  int fd = -1;
  // A kernel without multipath TCP (or with it switched off) refuses the protocol: listen with
  // plain TCP then, as a multipath client falls back to it too.
  const int family = l.endpoint.protocol().family();
  if (l.mptcp) fd = sys::OpenSocket(family, SOCK_STREAM, sys::kMultipathTcp);
  const bool plain_tcp = fd < 0;
  if (fd < 0) fd = sys::OpenSocket(family, SOCK_STREAM, 0);
  if (fd < 0) return Error::FromErrno(errno);
  ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(l.endpoint.protocol(), fd, ec);
  if (ec) {
    sys::CloseSocket(fd);
    return common::net::FromAsio(ec);
  }
  sys::AllowRebind(fd);
  if (l.dual_stack) acceptor.set_option(ip::v6_only(false), ec);
  if (l.tfo) sys::ListenFastOpen(fd, kFastOpenQueue);
  const bool inherited = plain_tcp && !common::sockopt::ApplyKeepAlive(fd, l.lc.keep_alive, l.lc.keep_alive_config);
  if (Error e = common::sockopt::RunControls(l.lc.controls, l.ctx, l.network, l.addr, fd)) return e;
  if (reuse_port && sys::SharePort(fd) != 0) return Error::Wrap("setsockopt", Error::FromErrno(errno));
  acceptor.bind(ip::tcp::endpoint(l.endpoint.address(), port), ec);
  if (ec) return ListenFailure(l, ec);
  return BoundListenSocket{std::move(acceptor), inherited};
}

std::shared_ptr<common::net::TcpListener> TcpListenerOn(const Executor& ex, BoundListenSocket& bound) {
  return std::make_shared<common::net::TcpListener>(common::net::TcpListener::Private{}, ex, std::move(bound.acceptor));
}

common::net::ListenerPtr Serve(std::shared_ptr<common::net::TcpListener> l, const BoundListenSocket& bound,
                               const common::sockopt::ListenConfig& lc, bool spread) {
  return std::make_shared<KeepAliveListener>(std::move(l), lc, bound.inherited, spread);
}

common::net::ListenerPtr ServeBound(const Executor& ex, BoundListenSocket bound, const common::sockopt::ListenConfig& lc,
                               bool spread) {
  return Serve(TcpListenerOn(ex, bound), bound, lc, spread);
}

// How many other threads also listen on each shard's socket: the next ones after its own.
constexpr size_t kNeighbours = 2;

// A further listener over a shard's socket, on thread `at`: the kernel hashes each connection to
// one shard whether its thread is free or busy, and a thread held up by other work (or by the
// machine) would keep its connections waiting while another thread sleeps. With every listener of
// the socket watching exclusively (the shard's own thread first), a new connection wakes the first
// of them that sleeps. Null when the socket cannot be watched so (the caller then stops adding).
common::net::ListenerPtr Neighbour(const TcpListenPlan& l, const BoundListenSocket& bound, int fd, size_t at) {
  const int copy = sys::DuplicateSocket(fd);
  if (copy < 0) return nullptr;
  const Executor next = common::runtime::IoExecutorAt(at);
  BoundListenSocket neighbour{ip::tcp::acceptor(next), bound.inherited};
  boost::system::error_code ec;
  neighbour.acceptor.assign(l.endpoint.protocol(), copy, ec);
  if (ec) {
    sys::CloseSocket(copy);
    return nullptr;
  }
  auto listener = TcpListenerOn(next, neighbour);
  if (listener->WatchExclusively()) {
    listener->Close();
    return nullptr;
  }
  return Serve(std::move(listener), neighbour, l.lc, false);
}

Result<common::net::ListenerPtr> ListenTcp(const Executor& ex, const context::ContextPtr& ctx, std::string_view network,
                                           std::string_view address, bool per_thread) {
  std::string addr = TRY(preResolve(network, address));
  Endpoint ep = TRY(ParseEndpoint(addr));
  // One record for the whole open: fast open and multipath TCP as one configuration gave them.
  const auto settings = constant::CurrentSettings();
  common::sockopt::ListenConfig lc;
  component::keepalive::SetNetListenConfig(lc);
  const auto endpoint = ToAsio<ip::tcp::endpoint>(ep, network);
  const TcpListenPlan l{ctx,      network, addr, endpoint, endpoint.protocol() == ip::tcp::v6() && !ep.ip.IsValid(),
                    settings->inbound_mptcp, settings->inbound_tfo, lc};
  const size_t threads = per_thread ? common::runtime::IoThreads() : 1;

  // The first socket is bound alone, as a listener of one socket is: the address is refused
  // exactly when it would be (a port in use, by anyone, SO_REUSEPORT or not), and port 0 picks
  // the port. Only then does it admit the other shards to that port. A shard that cannot join
  // leaves the address with the shards it has.
  const Executor first_ex = threads > 1 ? common::runtime::IoExecutorAt(0) : ex;
  std::vector<BoundListenSocket> bound;
  bound.push_back(TRY(BindListening(first_ex, l, ep.port, false)));
  if (threads > 1 && sys::SharePort(static_cast<int>(bound[0].acceptor.native_handle())) == 0) {
    boost::system::error_code ec;
    const uint16_t port = bound[0].acceptor.local_endpoint(ec).port();
    for (size_t i = 1; i < threads && !ec; ++i) {
      auto shard = BindListening(common::runtime::IoExecutorAt(i), l, port, true);
      if (!shard) break;
      bound.push_back(std::move(*shard));
    }
  }
  for (auto& b : bound) {
    boost::system::error_code ec;
    b.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ListenFailure(l, ec);
  }
  if (bound.size() == 1) return ServeBound(first_ex, std::move(bound[0]), lc, true);
  std::vector<common::net::Listener::Shard> shards;
  for (size_t i = 0; i < bound.size(); ++i) {
    const Executor shard_ex = common::runtime::IoExecutorAt(i);
    const int fd = static_cast<int>(bound[i].acceptor.native_handle());
    auto own = TcpListenerOn(shard_ex, bound[i]);
    std::vector<common::net::Listener::Shard> neighbours;
    if (!own->WatchExclusively()) {
      for (size_t k = 1; k <= std::min(kNeighbours, bound.size() - 1); ++k) {
        const size_t at = (i + k) % bound.size();
        auto neighbour = Neighbour(l, bound[i], fd, at);
        if (!neighbour) break;
        neighbours.push_back({common::runtime::IoExecutorAt(at), std::move(neighbour)});
      }
    }
    shards.push_back({shard_ex, Serve(std::move(own), bound[i], lc, false)});
    for (auto& n : neighbours) shards.push_back(std::move(n));
  }
  return common::net::ListenerPtr(std::make_shared<common::net::ShardedListener>(std::move(shards)));
}

}  // namespace

Result<common::net::ListenerPtr> ListenContext(const Executor& ex, const context::ContextPtr& ctx,
                                               std::string_view network, std::string_view address) {
  if (network == "unix") {
    auto l = TRY(common::net::UnixListener::Listen(ex, address));
    return common::net::ListenerPtr(std::move(l));
  }
  return ListenTcp(ex, ctx, network, address, false);
}

Result<common::net::ListenerPtr> ListenPerThread(const context::ContextPtr& ctx, std::string_view network,
                                                 std::string_view address) {
  if (network == "unix") return ListenContext(common::runtime::IoExecutor(), ctx, network, address);
  return ListenTcp(common::runtime::IoExecutor(), ctx, network, address, true);
}

Result<common::net::ListenerPtr> Listen(const Executor& ex, std::string_view network, std::string_view address) {
  return ListenContext(ex, context::Context::Background(), network, address);
}

Result<common::net::PacketConnPtr> ListenPacketContext(const Executor& ex, const context::ContextPtr&,
                                                       std::string_view network, std::string_view address) {
  std::string addr = TRY(preResolve(network, address));
  Endpoint ep = TRY(ParseEndpoint(addr));
  auto udp = common::net::UdpConn::Listen(ex, ToAsio<ip::udp::endpoint>(ep, network));
  if (!udp) return Error::Wrap(fmt::format("listen {} {}", network, addr), udp.error());
  return common::net::PacketConnPtr(*udp);
}

Result<common::net::PacketConnPtr> ListenPacket(const Executor& ex, std::string_view network, std::string_view address) {
  return ListenPacketContext(ex, context::Context::Background(), network, address);
}

}  // namespace ferrox::adapter::inbound
