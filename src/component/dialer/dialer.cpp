#include "component/dialer/dialer.hpp"

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <deque>
#include <optional>
#include <mutex>

#include "base/clock.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/current.hpp"
#include "common/runtime/runtime.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/udp_conn.hpp"
#include "component/dialer/bind.hpp"
#include "component/dialer/connect.hpp"
#include "component/dialer/connected_udp.hpp"
#include "component/dialer/settings.hpp"
#include "constant/settings.hpp"
#include "component/dialer/tfo_conn.hpp"
#include "component/keepalive/keepalive.hpp"
#include "component/resolver/ip4p.hpp"
#include "context/asio_bind.hpp"
#include "context/context.hpp"

namespace ferrox::component::dialer {

namespace ip = asio::ip;
using resolver::IPList;

namespace {

constexpr auto kFallbackTick = std::chrono::milliseconds(300);

Error ErrNoIPAddress() { return Error::New("no ip address"); }

Result<uint16_t> ParsePort(std::string_view text) {
  uint16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return Error::Format("unknown port {}", text);
  return v;
}

// Hands results of racing tasks to the caller. The results wait in a queue, apart from the wake-up:
// a wait that loses to a timer (`||`) loses only its wake-up, never a result already delivered. A
// result that arrives after the caller has returned is not handed over: its connection is closed.
class Race {
 public:
  void Deliver(dialResult r) {
    {
      std::lock_guard lock(waiters_.Lock());
      if (!returned_) {
        results_.push_back(std::move(r));
        r.Conn = nullptr;
      }
    }
    if (r.Conn) r.Conn->Close();
    waiters_.ReleaseAll();
  }

  // Waits until a result is there; false when the wait was cancelled.
  Task<bool> Wait() {
    return waiters_.Park([this] { return !results_.empty(); });
  }
  std::optional<dialResult> TryTake() {
    std::lock_guard lock(waiters_.Lock());
    if (results_.empty()) return std::nullopt;
    dialResult r = std::move(results_.front());
    results_.pop_front();
    return r;
  }
  Task<dialResult> Next() {
    for (;;) {
      if (auto r = TryTake()) co_return std::move(*r);
      if (!co_await Wait()) co_return dialResult{nullptr, Error::Canceled(), false};
    }
  }

  // The caller is done: later results close their own connections; held ones are closed now.
  void Return() {
    std::deque<dialResult> held;
    {
      std::lock_guard lock(waiters_.Lock());
      returned_ = true;
      held.swap(results_);
    }
    for (auto& r : held) {
      if (r.Conn) r.Conn->Close();
    }
  }

 private:
  common::net::deadline::Waiters waiters_;  // its lock guards everything below
  bool returned_ = false;
  std::deque<dialResult> results_;
};

std::string InterfaceFor(const option& opt, const IPAddr& destination) {
  std::string name = opt.interfaceName;
  if (name.empty()) name = constant::ReadSettings([](const constant::Settings& s) { return s.interface_name; });
  if (name.empty()) {
    if (auto finder = GlobalInterfaceFinder.Load()) name = finder->FindInterfaceName(destination);
  }
  return name;
}

// The socket settings of an attempt to `ip`: keep-alive, the interface binding and the routing mark.
Error prepareSocket(const option& opt, const std::string& network, const IPAddr& ip,
                    common::sockopt::SocketDialer& d) {
  keepalive::SetNetDialer(d);
  d.mptcp = opt.mpTcp;
  if (std::string name = InterfaceFor(opt, ip); !name.empty()) {
    Error e = opt.fallbackBind ? fallbackBindIfaceToDialer(name, d, network, ip) : bindIfaceToDialer(name, d, network, ip);
    if (e) return e;
  }
  int mark = opt.routingMark != 0 ? opt.routingMark : RoutingMark();
  if (mark != 0) bindMarkToDialer(mark, d, network, ip);
  return {};
}

// One attempt to one address.
Task<Result<ConnPtr>> dialContext(ContextPtr ctx, std::string network, IPAddr address, std::string port,
                                  option opt) {
  auto [ip, port_text] = resolver::LookupIP4P(address, std::move(port));
  std::string target = common::net::JoinHostPort(ip.String(), port_text);
  if (opt.netDialer) co_return co_await opt.netDialer->DialContext(std::move(ctx), network, target);

  common::sockopt::SocketDialer d;
  if (Error e = prepareSocket(opt, network, ip, d)) co_return e;

  CO_TRY(uint16_t port_num, ParsePort(port_text));
  if (network.starts_with("tcp")) {
    if (opt.tfo && !TfoUnavailable.load()) {
      auto ex = co_await asio::this_coro::executor;
      co_return ConnPtr(dialTFO(ex, network, ip, port_num, std::move(d)));
    }
    co_return co_await ConnectTcp(std::move(ctx), network, ip, port_num, target, d);
  }
  co_return co_await ConnectUdp(std::move(ctx), network, ip, port_num, target, d);
}

using FamilyDial = Task<Result<ConnPtr>> (*)(ContextPtr, std::string, IPList, std::string, option);

Task<Result<ConnPtr>> serialDialContext(ContextPtr ctx, std::string network, IPList ips, std::string port,
                                        option opt) {
  if (ips.empty()) co_return ErrNoIPAddress();
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Error::Join(errs);
}

Task<Result<ConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, IPList ips, std::string port,
                                          option opt) {
  if (ips.empty()) co_return ErrNoIPAddress();
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  auto racer = [](std::shared_ptr<Race> race, ContextPtr ctx, std::string network, IPAddr ip, std::string port,
                  option opt) -> Task<void> {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    race->Deliver(r ? dialResult{*r, {}, true} : dialResult{nullptr, r.error(), true});
  };
  for (const auto& ip : ips) common::runtime::Spawn(ex, racer(race, ctx, network, ip, port, opt), "dial racer");
  std::vector<Error> errs;
  for (size_t i = 0; i < ips.size(); ++i) {
    dialResult r = co_await race->Next();
    if (r.Conn) {
      race->Return();
      co_return r.Conn;
    }
    errs.push_back(r.error);
  }
  race->Return();
  co_return Error::Join(errs);
}

Task<Result<ConnPtr>> dualStackDialContext(FamilyDial dial, ContextPtr ctx, std::string network, IPList ips,
                                           std::string port, option opt) {
  using namespace asio::experimental::awaitable_operators;
  IPList v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip.Unmap().Is4() ? ip.Unmap() : ip);
  if (v4.empty() && v6.empty()) co_return ErrNoIPAddress();
  // One family has nobody to race: it is dialed in this task, with no racer task and no fallback timer.
  if (v4.empty() || v6.empty()) {
    auto r = co_await dial(ctx, network, v4.empty() ? std::move(v6) : std::move(v4), port, opt);
    if (r) co_return r;
    co_return Error::Join({Error::Wrap("connect failed", r.error())});
  }

  auto ex = co_await asio::this_coro::executor;
  Duration next_tick = GetClock().Monotonic() + kFallbackTick;
  auto race = std::make_shared<Race>();
  size_t racers = 0;
  auto start = [&](IPList list, bool primary) {
    ++racers;
    auto racer = [](std::shared_ptr<Race> race, FamilyDial dial, ContextPtr ctx, std::string network, IPList list,
                    std::string port, option opt, bool primary) -> Task<void> {
      auto r = co_await dial(ctx, network, list, port, opt);
      race->Deliver(r ? dialResult{*r, {}, primary} : dialResult{nullptr, r.error(), primary});
    };
    common::runtime::Spawn(ex, racer(race, dial, ctx, network, std::move(list), port, opt, primary), "dial racer");
  };
  if (!v4.empty()) start(std::move(v4), opt.prefer != 6);
  if (!v6.empty()) start(std::move(v6), opt.prefer != 4);

  ConnPtr fallback;
  std::vector<Error> errs;
  size_t done = 0;
  while (done < racers) {
    std::optional<dialResult> got = race->TryTake();
    if (!got) {
      co_await (race->Wait() || SleepUntil(next_tick));
      got = race->TryTake();
    }
    if (!got) {  // the tick
      if (fallback) {
        race->Return();
        co_return fallback;
      }
      next_tick += kFallbackTick;
      continue;
    }
    ++done;
    dialResult r = std::move(*got);
    if (r.Conn) {
      if (r.isPrimary) {
        if (fallback) fallback->Close();
        race->Return();
        co_return r.Conn;
      }
      fallback = r.Conn;
      continue;
    }
    Error e = Error::Wrap("connect failed", r.error);
    if (r.isPrimary) errs.insert(errs.begin(), e);
    else errs.push_back(e);
  }
  race->Return();
  if (fallback) co_return fallback;
  co_return Error::Join(errs);
}

// The addresses of `host` for `network`, IPv4-mapped ones unmapped.
Task<Result<IPList>> lookupHost(ContextPtr ctx, const std::string& network, std::string host,
                                std::shared_ptr<resolver::Resolver> r) {
  if (!r) r = resolver::CurrentDns()->proxy_server_lookup;
  Result<IPList> ips = resolver::ErrIPNotFound();
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(ctx, std::move(host), r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(ctx, std::move(host), r);
  } else {
    ips = co_await resolver::LookupIPWithResolver(ctx, std::move(host), r);
  }
  if (!ips) co_return Error::Wrap("dns resolve failed", ips.error());
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return std::move(*ips);
}

// The network of a dial with `opt`: its family option turns "tcp" and "udp" into one family's.
std::string familyNetwork(std::string network, const option& opt) {
  if (opt.network == 4 || opt.network == 6) {
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }
  return network;
}

// The dial once the destination is taken apart: `host` looked up, its addresses tried on `port`.
Task<Result<ConnPtr>> dialHost(ContextPtr ctx, std::string network, std::string host, std::string port, option opt) {
  network = familyNetwork(std::move(network), opt);
  CO_TRY(IPList ips, co_await lookupHost(ctx, network, std::move(host), opt.resolver));
  const bool concurrent = constant::ReadSettings([](const constant::Settings& s) { return s.tcp_concurrent; });
  if (network == "tcp" || network == "udp") {
    if (concurrent && (opt.prefer == 4 || opt.prefer == 6)) {
      co_return co_await dualStackDialContext(parallelDialContext, ctx, network, std::move(ips), port, opt);
    }
    if (concurrent) co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
    co_return co_await dualStackDialContext(serialDialContext, ctx, network, std::move(ips), port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
    co_return co_await serialDialContext(ctx, network, std::move(ips), port, opt);
  }
  co_return Error::New("invalided network stack");
}

Task<Result<ConnPtr>> failedDial(Error e) { co_return e; }

// The one attempt of an address dial (dialAddressNow), its failure reported as the serial dial
// reports its attempts' failures (and, for both families, as the family race reports that).
Task<Result<ConnPtr>> dialOneAddress(ContextPtr ctx, std::string network, IPAddr ip, uint16_t port, option opt,
                                     bool raced) {
  common::sockopt::SocketDialer d;
  Error failed = prepareSocket(opt, network, ip, d);
  if (!failed) {
    auto r = co_await ConnectTcp(std::move(ctx), network, ip, port, {}, d);
    if (r) co_return r;
    failed = r.error();
  }
  std::vector<Error> errs;
  errs.push_back(std::move(failed));
  if (!raced) co_return Error::Join(errs);
  co_return Error::Join({Error::Wrap("connect failed", Error::Join(errs))});
}

// A TCP dial of an address given as one, without the tasks of the lookup, the family race and the
// serial attempts when none has anything to decide: the lookup of the address's text is answered
// without asking anybody (resolver::LookupAddressText), the attempts are not concurrent, and the
// attempt needs no IP4P unfolding, no fast open and no replaced socket dial. The outcome, the
// errors and the socket's settings are those of the long way (dialHost), which every other case
// takes: nullopt, leaving `ctx` and `opt` as they were.
std::optional<Task<Result<ConnPtr>>> dialAddressNow(ContextPtr& ctx, const std::string& network_in, const IPAddr& ip,
                                                    uint16_t port, option& opt) {
  if (opt.netDialer || opt.tfo) return std::nullopt;
  std::string network = familyNetwork(network_in, opt);
  int family = 0;
  if (network == "tcp4") {
    family = 4;
  } else if (network == "tcp6") {
    family = 6;
  } else if (network != "tcp") {
    return std::nullopt;
  }
  const auto [concurrent, ip4p] = constant::ReadSettings(
      [](const constant::Settings& s) { return std::pair(s.tcp_concurrent, s.ip4p_conversion); });
  if (concurrent) return std::nullopt;
  std::shared_ptr<resolver::Resolver> r = opt.resolver ? opt.resolver : resolver::CurrentDns()->proxy_server_lookup;
  auto answer = resolver::LookupAddressText(ip, family, r);
  if (!answer) return std::nullopt;
  if (!*answer) return failedDial(Error::Wrap("dns resolve failed", answer->error()));
  IPAddr target = answer->value().Unmap();
  if (ip4p && target.Is6()) return std::nullopt;
  return dialOneAddress(std::move(ctx), std::move(network), std::move(target), port, std::move(opt), family == 0);
}

}  // namespace

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithAddrReuse(bool on) {
  return [on](option& o) { o.addrReuse = on; };
}
Option WithRoutingMark(int mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithOnlySingleStack(bool ipv4) {
  return [ipv4](option& o) { o.network = ipv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool on) {
  return [on](option& o) { o.tfo = on; };
}
Option WithMPTCP(bool on) {
  return [on](option& o) { o.mpTcp = on; };
}
Option WithResolver(std::shared_ptr<resolver::Resolver> r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(std::shared_ptr<NetDialer> d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOption(const option& opt) {
  return [opt](option& o) { o = opt; };
}

option applyOptions(const std::vector<Option>& options) {
  option o;
  for (const auto& f : options) f(o);
  return o;
}

Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                  std::vector<Option> options) {
  auto hp = common::net::SplitHostPort(address);
  if (!hp) return failedDial(hp.error());
  return dialHost(std::move(ctx), std::move(network), std::move(hp->host), std::move(hp->port),
                  applyOptions(options));
}

Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network, Destination destination,
                                  std::vector<Option> options) {
  return DialDestination(std::move(ctx), std::move(network), std::move(destination), applyOptions(options));
}

Task<Result<ConnPtr>> DialDestination(ContextPtr ctx, std::string network, Destination destination, option opt) {
  if (destination.ip.IsValid()) {
    if (auto now = dialAddressNow(ctx, network, destination.ip, destination.port, opt)) return std::move(*now);
    return dialHost(std::move(ctx), std::move(network), destination.ip.String(), std::to_string(destination.port),
                    std::move(opt));
  }
  std::string port = std::to_string(destination.port);
  // Such a name has no host:port text that splits back into it: refused as its text is.
  if (destination.host.find_first_of("[]") != std::string::npos) {
    auto hp = common::net::SplitHostPort(common::net::JoinHostPort(destination.host, port));
    if (!hp) return failedDial(hp.error());
    return dialHost(std::move(ctx), std::move(network), std::move(hp->host), std::move(hp->port), std::move(opt));
  }
  return dialHost(std::move(ctx), std::move(network), std::move(destination.host), std::move(port), std::move(opt));
}

Task<Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address, AddrPort remote,
                                         std::vector<Option> options) {
  option opt = applyOptions(options);
  common::sockopt::ListenConfig lc;
  if (opt.addrReuse) lc.controls.push_back(keepalive::ReuseaddrControl());
  IPAddr rip = remote.addr.Unmap();
  std::string name = InterfaceFor(opt, rip);
  if (rip.IsLoopback()) name.clear();
  if (!name.empty()) {
    auto bound = opt.fallbackBind ? fallbackBindIfaceToListenConfig(name, lc, network, address, remote)
                                  : bindIfaceToListenConfig(name, lc, network, address, remote);
    if (!bound) co_return bound.error();
    address = *bound;
  }
  int mark = opt.routingMark != 0 ? opt.routingMark : RoutingMark();
  if (mark != 0) bindMarkToListenConfig(mark, lc, network, address);

  // The local endpoint: any address of the network's family when the text names none.
  IPAddr local_ip;
  uint16_t local_port = 0;
  if (!address.empty()) {
    CO_TRY(auto hp, common::net::SplitHostPort(address));
    if (!hp.host.empty()) {
      CO_TRY(auto parsed_ip, IPAddr::Parse(hp.host));
      local_ip = parsed_ip;
    }
    CO_TRY(uint16_t p, ParsePort(hp.port.empty() ? "0" : hp.port));
    local_port = p;
  }
  bool v4 = network == "udp4" || (local_ip.IsValid() && local_ip.Unmap().Is4() && network != "udp6");
  auto proto = v4 ? ip::udp::v4() : ip::udp::v6();
  if (!local_ip.IsValid()) local_ip = v4 ? IPAddr::V4(0, 0, 0, 0) : *IPAddr::TryParse("::");

  auto ex = co_await asio::this_coro::executor;
  int fd = common::net::sys::OpenSocket(proto.family(), SOCK_DGRAM, 0);
  if (fd < 0) co_return Error::FromErrno(errno);
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(proto, fd, ec);
  if (ec) {
    common::net::sys::CloseSocket(fd);
    co_return common::net::FromAsio(ec);
  }
  auto fail = [&](const Error& cause) { return Error::Wrap(fmt::format("listen {} {}", network, address), cause); };
  // The controls see the local address as it was asked for (":0" for none), not as filled in above:
  // an unspecified address would read as one that needs no interface binding, and the socket of a
  // direct UDP session would loop back into a TUN device.
  const std::string local_text = address.empty() ? ":0" : address;
  if (Error e = common::sockopt::RunControls(lc.controls, context::Context::Background(), network, local_text, fd)) {
    co_return fail(e);
  }
  sock.bind(ip::udp::endpoint(v4 ? local_ip.Unmap().ToAsio() : local_ip.ToAsio(), local_port), ec);
  if (ec) co_return fail(Error::Wrap("bind", common::net::FromAsio(ec)));
  co_return PacketConnPtr(common::net::UdpConn::Make(std::move(sock)));
}

Task<Result<ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) const {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), std::vector<Option>{WithOption(Opt)});
}

Task<Result<PacketConnPtr>> Dialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                 AddrPort remote) const {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), remote,
                              std::vector<Option>{WithOption(Opt)});
}

Dialer NewDialer(const std::vector<Option>& options) { return Dialer{applyOptions(options)}; }

}  // namespace ferrox::component::dialer
