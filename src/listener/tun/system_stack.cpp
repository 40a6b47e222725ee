#include "listener/tun/system_stack.hpp"

#include <cerrno>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/relay.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "component/dialer/bind.hpp"
#include "log/log.hpp"

namespace ferrox::listener::tun {

namespace {

using common::net::Addr;

// How long a flow whose connection ended keeps its port: the closing handshake and the listener
// side's TIME_WAIT (60 s on Linux) must still find it.
constexpr Duration kFlowLinger = std::chrono::seconds(75);
constexpr Duration kSweepEvery = std::chrono::seconds(10);
constexpr Duration kEchoWait = std::chrono::seconds(5);

Duration Now() { return GetClock().Monotonic(); }

// Link-scoped destinations (224.0.0.0/24, the limited broadcast, ff01::/16, ff02::/16, fe80::/10)
// mean the device's own link: the kernel's neighbour and group membership chatter, and local
// discovery. Nothing beyond the device can take them.
bool IsLinkScoped(const RawIP& ip) {
  if (ip.v6) return (ip.b[0] == 0xff && (ip.b[1] & 0x0f) <= 2) || (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80);
  return (ip.b[0] == 224 && ip.b[1] == 0 && ip.b[2] == 0) ||
         (ip.b[0] == 255 && ip.b[1] == 255 && ip.b[2] == 255 && ip.b[3] == 255);
}

// Multicast and the limited broadcast: answered from the addresses of whoever took them.
bool IsGroup(const RawIP& ip) {
  if (ip.v6) return ip.b[0] == 0xff;
  return (ip.b[0] & 0xf0) == 224 || (ip.b[0] == 255 && ip.b[1] == 255 && ip.b[2] == 255 && ip.b[3] == 255);
}

// The reply path of one client's UDP datagrams: each reply becomes a UDP packet from the address
// the remote side answered from to the client, written into the device. A mapping of one
// unicast destination takes replies from that destination only; others are dropped as if delivered, so
// that the mapping lives on.
class ReplyWriter final : public common::net::PacketConn {
 public:
  ReplyWriter(std::weak_ptr<SystemStack> stack, Endpoint client, Endpoint local, bool local_only)
      : stack_(std::move(stack)), client_(client), local_(local), localOnly_(local_only) {}

  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override {
    co_return ReadFromResult{0, {}, Error::Closed()};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    auto stack = stack_.lock();
    const auto* ap = to.IP();
    if (!stack || !ap) co_return IoResult{0, Error::New("tun reply to an unusable address")};
    Endpoint from{RawIP::From(ap->addr), ap->port};
    if (from.ip.v6 != client_.ip.v6) {
      // An IPv4 answer to an IPv6 client travels as the IPv4-mapped address.
      if (!client_.ip.v6) co_return IoResult{0, Error::New("tun reply of another family")};
      from.ip = RawIP::From(common::net::IPAddr::V6(ap->addr.Unmap().As16Bytes()));
      from.ip.v6 = true;
    }
    if (localOnly_ && from != local_) co_return IoResult{data.size(), {}};
    auto buf = common::buf::PooledBuffer::Get(data.size() + 48);
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    const size_t n = BuildUDP(out, from, client_,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (n == 0 || !stack->WritePacket(out.first(n))) co_return IoResult{0, Error::New("tun reply not written")};
    co_return IoResult{data.size(), {}};
  }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return Addr::Udp(local_.ToAddrPort()); }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return common::runtime::IoExecutor(); }

 private:
  std::weak_ptr<SystemStack> stack_;
  Endpoint client_;
  Endpoint local_;
  bool localOnly_;
};

}  // namespace

SystemStack::SystemStack(Private, Options options) : opts_(std::move(options)), nat_(kFlowLinger) {}

SystemStack::~SystemStack() { Close(); }

Result<std::shared_ptr<SystemStack>> SystemStack::Start(Options options) {
  auto self = std::make_shared<SystemStack>(Private{}, std::move(options));
  auto& o = self->opts_;
  std::weak_ptr<SystemStack> weak = self;
  for (auto [prefix, family] : {std::pair{&o.inet4, &self->v4_}, std::pair{&o.inet6, &self->v6_}}) {
    if (!*prefix) continue;
    const auto addr = (*prefix)->Addr();
    auto l = common::net::TcpListener::Listen(common::runtime::IoExecutor(), asio::ip::tcp::endpoint(addr.ToAsio(), 0));
    if (!l) {
      self->Close();
      return Error::Wrap("tun system stack listen", l.error());
    }
    family->on = true;
    family->listen = Endpoint{RawIP::From(addr), (*l)->LocalEndpoint().port()};
    family->peer = RawIP::From(addr.Next());
    self->servers_.push_back(StreamServer::Start(
        *l, (*l)->LocalAddr().String(),
        [weak](common::net::ConnPtr conn) {
          auto s = weak.lock();
          if (!s) {
            conn->Close();
            return;
          }
          const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
          common::runtime::Spawn(session_ex, ServeAccepted(std::move(s), std::move(conn)), "tun connection");
        },
        StreamServer::Handshake::kNone));
  }
  if (Error e = self->StartPump()) {
    self->Close();
    return e;
  }
  return self;
}

Error SystemStack::Close() {
  if (closed_.exchange(true)) return {};
  StopPump();
  for (auto& s : servers_) s->Close();
  std::unique_lock lock(fd_mu_);
  Error err;
  if (opts_.device) err = opts_.device->Close();
  return err;
}

void SystemStack::SweepDue(Duration& last) {
  if (const Duration now = Now(); now - last >= kSweepEvery) {
    nat_.Sweep(now);
    fragments_.Sweep(now);
    last = now;
  }
}

void SystemStack::HandleFrame(std::span<uint8_t> packet, const void* offload) {
  counters_.packets.fetch_add(1, std::memory_order_relaxed);
  std::vector<uint8_t> whole;
  switch (fragments_.Offer(packet, Now(), whole)) {
    case Reassembler::Verdict::kNotFragment:
      break;
    case Reassembler::Verdict::kHeld:
      return;
    case Reassembler::Verdict::kDropped:
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    case Reassembler::Verdict::kWhole:
      HandleFrame(whole, nullptr);
      return;
  }
  auto view = Parse(packet);
  if (!view) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  packet = packet.first(view->proto == kProtoUDP ? packet.size() : view->length);
  if (!FamilyOf(*view).on) {
    counters_.unsupported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (view->proto) {
    case kProtoTCP:
      HandleTCP(packet.first(view->length), *view, offload);
      break;
    case kProtoUDP:
      HandleUDPRun(packet, *view, static_cast<const platform::tun::VnetHeader*>(offload));
      break;
    default:
      HandleICMP(packet.first(view->length), *view);
      break;
  }
}

void SystemStack::HandleTCP(std::span<uint8_t> packet, const PacketView& v, const void* offload) {
  // A segment the kernel left to the device to checksum (and perhaps to cut into MTU-sized ones)
  // goes back with the same header: the kernel does both on the way in, or not at all when the
  // listener or the client is local, as both are here.
  const bool partial =
      offload && (static_cast<const platform::tun::VnetHeader*>(offload)->flags & platform::tun::kVnetNeedsChecksum) != 0;
  const Family& f = FamilyOf(v);
  const Duration now = Now();
  if (v.src == f.listen && v.dst.ip == f.peer) {
    auto flow = nat_.Inbound(v.dst.port, now);
    if (!flow) {
      counters_.no_flow.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Rewrite(packet, v, flow->dst, flow->src, partial);
  } else {
    const bool opening = (v.tcp_flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    auto port = nat_.Outbound(v.src, v.dst, opening, now);
    if (!port) {
      counters_.no_flow.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Rewrite(packet, v, Endpoint{f.peer, *port}, f.listen, partial);
  }
  WritePacket(packet, offload);
}

void SystemStack::HandleUDPRun(std::span<uint8_t> packet, const PacketView& v, const platform::tun::VnetHeader* offload) {
  // A segmented packet carries a run of datagrams of gso_size bytes each (the last may be shorter),
  // all under the one header; each goes on as a datagram of its own.
  const size_t step = offload && offload->gso_type == platform::tun::kVnetGsoUdp ? offload->gso_size : 0;
  if (step == 0) {
    HandleUDP(packet, v);
    return;
  }
  PacketView one = v;
  for (size_t at = v.payload; at < v.length; at += step) {
    one.payload = at;
    one.length = std::min(v.length, at + step);
    HandleUDP(packet, one);
  }
}

void SystemStack::HandleUDP(std::span<uint8_t> packet, const PacketView& v) {
  if (IsLinkScoped(v.dst.ip)) {
    counters_.unsupported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t len = v.length - v.payload;
  auto buf = common::buf::PooledBuffer::Get(std::max<size_t>(len, 1));
  if (len) std::memcpy(buf.data(), packet.data() + v.payload, len);
  handler::SessionMetadata md;
  md.Protocol = "tun";
  md.Source = Addr::Udp(v.src.ToAddrPort());
  md.Destination = Addr::Udp(v.dst.ToAddrPort());
  const bool independent = opts_.endpoint_independent_nat;
  auto writer = std::make_shared<ReplyWriter>(weak_from_this(), v.src, v.dst, !independent && !IsGroup(v.dst.ip));
  const std::span<const std::byte> data(buf.data(), len);
  using Key = handler::ListenerHandler::MappingKey;
  opts_.handler->NewPacket(context::Context::Background(), std::move(buf), data, md, std::move(writer),
                           independent ? Key::kSource : Key::kSourceAndDestination);
}

void SystemStack::HandleICMP(std::span<uint8_t> packet, const PacketView& v) {
  const uint8_t echo_request = v.version == 4 ? 8 : 128;
  const bool echo = packet[v.l4] == echo_request;
  if (!echo && IsLinkScoped(v.dst.ip)) {
    counters_.unsupported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (opts_.handler->AnswerEchoLocally(v.src.ToAddrPort(), v.dst.ToAddrPort())) {
    if (!echo) {
      counters_.unsupported.fetch_add(1, std::memory_order_relaxed);
    } else if (EchoRequestToReply(packet, v)) {
      WritePacket(packet);
    }
    return;
  }
  if (IsLinkScoped(v.dst.ip)) {
    counters_.unsupported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  if (echo) {
    common::runtime::Spawn(ForwardEcho(shared_from_this(), std::move(copy), v), "tun icmp");
  } else {
    common::runtime::Spawn(ForwardICMP(std::move(copy), v), "tun icmp");
  }
}

namespace {

// A raw ICMP socket of the packet's family bound the way a direct dial to `dst` is.
Result<std::unique_ptr<asio::ip::icmp::socket>> OpenICMP(const Executor& ex, bool v6, const common::net::IPAddr& dst) {
  namespace ip = asio::ip;
  // Asio opens sockets without close-on-exec: open it through the socket seam.
  const int fd = common::net::sys::OpenSocket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0) return Error::FromErrno(errno);
  auto sock = std::make_unique<ip::icmp::socket>(ex);
  boost::system::error_code ec;
  sock->assign(v6 ? ip::icmp::v6() : ip::icmp::v4(), fd, ec);
  if (ec) {
    common::net::sys::CloseSocket(fd);
    return common::net::FromAsio(ec);
  }
  if (Error err = component::dialer::ICMPControl(dst)(context::Context::Background(), v6 ? "ip6" : "ip4",
                                                      dst.String(), sock->native_handle())) {
    return err;
  }
  return sock;
}

}  // namespace

// Any ICMP message but an echo request goes out once as it is; nothing is waited for.
Task<void> SystemStack::ForwardICMP(std::vector<uint8_t> packet, PacketView v) {
  const common::net::IPAddr dst = v.dst.ip.ToIPAddr();
  auto sock = OpenICMP(co_await asio::this_coro::executor, v.version == 6, dst);
  if (!sock) {
    log::Warnln("[ICMP] failed to connect to {}", dst.String());
    co_return;
  }
  const std::span<const uint8_t> icmp(packet.begin() + static_cast<ptrdiff_t>(v.l4), packet.end());
  co_await (*sock)->async_send_to(asio::buffer(icmp.data(), icmp.size()), asio::ip::icmp::endpoint(dst.ToAsio(), 0),
                                  asio::as_tuple(asio::use_awaitable));
}

Task<void> SystemStack::ForwardEcho(std::shared_ptr<SystemStack> self, std::vector<uint8_t> packet, PacketView v) {
  using namespace asio::experimental::awaitable_operators;
  namespace ip = asio::ip;
  const auto ex = co_await asio::this_coro::executor;
  const bool v6 = v.version == 6;
  const common::net::IPAddr dst = v.dst.ip.ToIPAddr();
  auto opened = OpenICMP(ex, v6, dst);
  if (!opened) {
    log::Warnln("[ICMP] failed to connect to {}", dst.String());
    co_return;
  }
  ip::icmp::socket& sock = **opened;
  log::Debugln("[ICMP] success connect to {}", dst.String());
  // Our own identifier, so that replies to other sockets' echoes are told apart.
  std::vector<uint8_t> icmp(packet.begin() + static_cast<ptrdiff_t>(v.l4), packet.end());
  const uint16_t id = static_cast<uint16_t>(std::random_device()());
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[2] = icmp[3] = 0;
  if (!v6) {
    const uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(icmp)));
    icmp[2] = static_cast<uint8_t>(c >> 8);
    icmp[3] = static_cast<uint8_t>(c);
  }  // the kernel fills in the ICMPv6 checksum of a raw socket
  const ip::icmp::endpoint to(dst.ToAsio(), 0);
  auto [sec, sent] = co_await sock.async_send_to(asio::buffer(icmp), to, asio::as_tuple(asio::use_awaitable));
  if (sec) co_return;
  asio::steady_timer timer(ex, kEchoWait);
  std::array<uint8_t, 65536> reply{};  // on the task's frame only for this rare path
  for (;;) {
    ip::icmp::endpoint from;
    auto r = co_await (sock.async_receive_from(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return;  // no answer in time
    auto [rec, n] = std::get<0>(r);
    if (rec) co_return;
    size_t off = 0;
    if (!v6) off = n > 0 ? static_cast<size_t>(reply[0] & 0x0f) * 4 : 0;  // raw IPv4 reads carry the header
    if (n < off + 8) continue;
    const uint8_t want = v6 ? 129 : 0;
    if (reply[off] != want || reply[off + 4] != icmp[4] || reply[off + 5] != icmp[5] || reply[off + 6] != icmp[6] ||
        reply[off + 7] != icmp[7]) {
      continue;
    }
    if (EchoRequestToReply(packet, v)) self->WritePacket(packet);
    co_return;
  }
}

Task<void> SystemStack::ServeAccepted(std::shared_ptr<SystemStack> self, common::net::ConnPtr conn) {
  const Addr remote_addr = conn->RemoteAddr();
  const auto* remote = remote_addr.IP();
  std::optional<NatTable::Flow> flow;
  if (remote) flow = self->nat_.Inbound(remote->port, Now());
  if (!flow) {
    conn->Close();
    co_return;
  }
  const uint16_t port = remote->port;
  self->nat_.SetServed(port, true, Now());
  if (self->IsLoopback(flow->dst.ip)) {
    co_await ServeLoopback(std::move(conn), flow->dst);
    self->nat_.SetServed(port, false, Now());
    co_return;
  }
  handler::SessionMetadata md;
  md.Protocol = "tun";
  md.Source = Addr::Tcp(flow->src.ToAddrPort());
  md.Destination = Addr::Tcp(flow->dst.ToAddrPort());
  auto ctx = context::Context::Background();
  Error err = co_await self->opts_.handler->NewConnection(ctx, std::move(conn), std::move(md));
  if (err && !handler::ShouldIgnorePacketError(err)) self->opts_.handler->NewError(ctx, err);
  self->nat_.SetServed(port, false, Now());
}

bool SystemStack::IsLoopback(const RawIP& ip) const {
  for (const auto& a : opts_.loopback) {
    if (RawIP::From(a) == ip) return true;
  }
  return false;
}

Task<void> SystemStack::ServeLoopback(common::net::ConnPtr conn, Endpoint dst) {
  const auto host = dst.ip.v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  auto local = co_await common::net::TcpConn::Dial(conn->GetExecutor(), asio::ip::tcp::endpoint(host, dst.port));
  if (!local) {
    log::Debugln("[TUN] loopback {} --> {}: {}", dst.ToAddrPort().String(), host.to_string(), local.error().Message());
    conn->Close();
    co_return;
  }
  co_await common::net::Relay(std::move(conn), std::move(*local));
}

}  // namespace ferrox::listener::tun
