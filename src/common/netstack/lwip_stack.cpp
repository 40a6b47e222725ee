// The stack's interface: one lwIP netif per Stack, owning the tunnel's local addresses, with the
// dials and UDP endpoints made on it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>

#include "common/netstack/lwip_core.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::common::netstack {

using net::AddrPort;
using net::IPAddr;

namespace {

using namespace lwip;

// Ties one lwIP netif to at most one address per family. The netif is a member and its state
// points back at this object, so the object must stay alive while lwIP still lists the netif.
// netif_ and added_ belong to the strand, while closed_ is atomic because Close may come from any
// thread.
class LwipStack final : public Stack, public std::enable_shared_from_this<LwipStack> {
 public:
  LwipStack(std::optional<IPAddr> v4, std::optional<IPAddr> v6, size_t mtu, Output out)
      : v4_(std::move(v4)), v6_(std::move(v6)), mtu_(mtu), out_(std::move(out)) {}

  // On the strand.
  void Setup() {
    EnsureInit();
    ip4_addr_t addr, mask, gw;
    ip4_addr_set_zero(&addr);
    ip4_addr_set_zero(&gw);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    if (v4_) std::memcpy(&addr.addr, v4_->data(), 4);
    // netif_add calls Init before it returns, so the MTU and output functions are in place from
    // here on. ip_input looks at the version nibble and so serves both families. Without an IPv4
    // address the netif keeps 0.0.0.0.
    netif_add(&netif_, &addr, &mask, &gw, this, &LwipStack::Init, ip_input);
    if (v6_) {
      ip6_addr_t a6;
      std::memset(&a6, 0, sizeof(a6));
      std::memcpy(a6.addr, v6_->data(), 16);
      s8_t idx = 0;
      // A newly added IPv6 address starts out tentative; marking it preferred makes it usable as a
      // source at once, without duplicate address detection.
      if (netif_add_ip6_address(&netif_, &a6, &idx) == ERR_OK) netif_ip6_addr_set_state(&netif_, idx, IP6_ADDR_PREFERRED);
    }
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    added_ = true;
  }

  void Input(std::span<const uint8_t> ip) override {
    if (!added_ || ip.empty() || closed_.load(std::memory_order_acquire)) return;
    // Only packets for our own addresses: lwIP would otherwise forward the rest between interfaces.
    // And none from an address lwIP cannot answer: its reset or ICMP reply would take the loopback
    // path (see CheckDestination).
    const int version = ip[0] >> 4;
    IPAddr from;
    if (version == 4) {
      // In an IPv4 header the source is at bytes 12 to 15 and the destination at 16 to 19, so the
      // 20-byte minimum keeps both reads inside the packet.
      if (!v4_ || ip.size() < 20 || std::memcmp(ip.data() + 16, v4_->data(), 4) != 0) return;
      from = IPAddr::FromSlice(ip.data() + 12, 4);
    } else if (version == 6) {
      // In an IPv6 header the source is at bytes 8 to 23 and the destination at 24 to 39, hence
      // the 40-byte minimum.
      if (!v6_ || ip.size() < 40 || std::memcmp(ip.data() + 24, v6_->data(), 16) != 0) return;
      from = IPAddr::FromSlice(ip.data() + 8, 16);
    } else {
      return;
    }
    if (CheckDestination(from)) return;
    // pbuf lengths are 16 bits wide, so the casts below would cut a longer packet. A readable
    // "packet too big" report ends here even when it matches no connection.
    if (ip.size() > 0xffff || TakePacketTooBig(ip)) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(ip.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, ip.data(), u16_t(ip.size()));
    // On ERR_OK the pbuf belongs to lwIP; on any other result it is still ours to free.
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }

  Error CheckDestination(const IPAddr& to) const override { return lwip::CheckDestination(to, v4_, v6_); }

  Task<Result<net::ConnPtr>> DialTcp(context::ContextPtr ctx, AddrPort dst) override {
    // An IPv4-mapped IPv6 destination becomes plain IPv4 here, so it is dialled from v4_ and not
    // from v6_.
    const IPAddr to = dst.addr.Unmap();
    const std::optional<IPAddr>& from = to.Is4() ? v4_ : v6_;
    if (!from) co_return Error::Format("dial tcp {}: no local address of that family", dst.String());
    if (Error e = CheckDestination(to)) co_return Error::Wrap(fmt::format("dial tcp {}", dst.String()), e);
    auto core = std::make_shared<TcpCore>(StackStrand());
    core->remote = AddrPort{to, dst.port};
    auto self = shared_from_this();
    asio::post(StackStrand(), [self, core, to, port = dst.port] { self->StartConnect(core, to, port); });
    using namespace asio::experimental::awaitable_operators;
    auto wait = [core]() -> Task<bool> {
      TcpCore& c = *core;
      co_return co_await c.waiters.Park([&c] { return c.connected || bool(c.err); });
    };
    // Made before the wait so that every way out owns the core: if the dial is abandoned, the
    // connection's destructor closes it and the pcb is released on the strand.
    net::ConnPtr conn = NewTcpConn(core);
    co_await (wait() || ctx->Done());
    bool connected = false;
    Error err;
    {
      // Either side may have ended the wait, so the outcome is read again under the lock. A
      // connection that came up just as ctx ended still counts as a success.
      std::lock_guard lock(core->waiters.Lock());
      connected = core->connected;
      err = core->err;
    }
    if (connected) co_return conn;
    conn->Close();  // takes the lock itself
    if (err) co_return Error::Wrap(fmt::format("dial tcp {}", dst.String()), err);
    co_return ctx->Err() ? ctx->Err() : Error::Canceled();
  }

  Result<net::PacketConnPtr> ListenUdp() override {
    auto core = std::make_shared<UdpCore>(StackStrand());
    core->v4 = v4_;
    core->v6 = v6_;
    auto self = shared_from_this();
    // The port is taken on the strand; the connection is usable at once, its sends queue behind.
    asio::post(StackStrand(), [self, core] {
      udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
      if (!pcb) return;
      // Ties the endpoint to this interface, so with several stacks in the process its datagrams
      // leave through this tunnel. Port 0 below lets lwIP pick a free one.
      udp_bind_netif(pcb, &self->netif_);
      if (udp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) {
        udp_remove(pcb);
        return;
      }
      std::lock_guard lock(core->waiters.Lock());
      if (core->closed) {
        udp_remove(pcb);
        return;
      }
      core->pcb = pcb;
      core->port = pcb->local_port;
      // lwIP keeps only a raw pointer to the core. It stays valid because the endpoint's Close
      // posts a task that holds the core until the pcb is removed.
      udp_recv(pcb, &UdpCore::OnRecv, core.get());
    });
    return NewPacketConn(core);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The task runs after the Setup that NewStack posted, and its reference keeps netif_ in memory
    // until lwIP has unlinked it.
    asio::post(StackStrand(), [self = shared_from_this()] {
      if (self->added_) netif_remove(&self->netif_);
      self->added_ = false;
    });
  }

  size_t Mtu() const override { return mtu_; }

 private:
  // Runs on the strand and reports through the core: OnConnected or OnErr finishes the attempt
  // later, and a failure found here goes through fail, which stores the error before waking the
  // dialer.
  void StartConnect(const std::shared_ptr<TcpCore>& core, const IPAddr& to, uint16_t port) {
    auto fail = [&](Error e) {
      {
        std::lock_guard lock(core->waiters.Lock());
        core->err = std::move(e);
      }
      core->waiters.ReleaseAll();
    };
    {
      std::lock_guard lock(core->waiters.Lock());
      // The dial was given up before this task ran, so no pcb is made. If it is given up later,
      // the Drop posted by Close runs after this task and removes the pcb.
      if (core->closed) return;
    }
    if (!added_) return fail(Error::Closed());
    tcp_pcb* pcb = tcp_new_ip_type(to.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) return fail(Error::New("out of memory"));
    tcp_bind_netif(pcb, &netif_);
    const ip_addr_t local = ToLwip(to.Is4() ? *v4_ : *v6_);
    if (tcp_bind(pcb, &local, 0) != ERR_OK) {
      tcp_abort(pcb);
      return fail(Error::New("no free local port"));
    }
    core->local = AddrPort{to.Is4() ? *v4_ : *v6_, pcb->local_port};
    // The MTU less 20 bytes of TCP header and 20 (IPv4) or 40 (IPv6) of IP header. An MTU of 1420
    // allows 1380 or 1360, unless TCP_MSS is smaller. NewStack's minimum of 576 keeps the
    // subtraction from wrapping.
    core->mss_cap = u16_t(std::min<size_t>(TCP_MSS, mtu_ - (to.Is4() ? 40 : 60)));
    tcp_nagle_disable(pcb);
    tcp_arg(pcb, core.get());
    tcp_recv(pcb, &TcpCore::OnRecv);
    tcp_sent(pcb, &TcpCore::OnSent);
    tcp_err(pcb, &TcpCore::OnErr);
    core->pcb = pcb;
    const ip_addr_t remote = ToLwip(to);
    // When tcp_connect itself fails, the pcb is still ours, so Drop has to release it before the
    // error is reported.
    if (err_t e = tcp_connect(pcb, &remote, port, &TcpCore::OnConnected); e != ERR_OK) {
      core->Drop();
      fail(LwipError(e));
    }
  }

  static err_t Init(netif* n) {
    auto* self = static_cast<LwipStack*>(n->state);
    n->mtu = u16_t(self->mtu_);
    n->output = &LwipStack::Output4;
    n->output_ip6 = &LwipStack::Output6;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
    n->name[0] = 'w';
    n->name[1] = 'g';
    return ERR_OK;
  }
  static err_t Send(netif* n, pbuf* p) {
    auto* self = static_cast<LwipStack*>(n->state);
    // Nothing leaves once closed: the owner of the output callback may be gone.
    if (self->closed_.load(std::memory_order_acquire)) return ERR_OK;
    // The packet may be a chain of pbufs, so it is copied into one block. KeepAckInWindow then
    // edits the copy and leaves lwIP's own segment alone. The buffer is reused for the next packet
    // on this thread, so the output callback must copy whatever it keeps.
    thread_local std::vector<uint8_t> buf;
    buf.resize(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    KeepAckInWindow(buf);
    if (self->out_) self->out_(buf);
    return ERR_OK;
  }
  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) { return Send(n, p); }
  static err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) { return Send(n, p); }

  std::optional<IPAddr> v4_, v6_;
  size_t mtu_;
  Output out_;
  netif netif_{};
  bool added_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace lwip {

// lwIP hands a packet for a loopback address or for the interface's own address to a loopback
// queue drained by a thread of its own, which we do not run (it ends the process instead), so such
// a packet could not reach the tunnel either.
constexpr std::string_view kUnreachable = "{} is not reachable through the tunnel";

Error CheckDestination(const IPAddr& addr, const std::optional<IPAddr>& v4, const std::optional<IPAddr>& v6) {
  const IPAddr to = addr.Unmap();
  if (to.IsLoopback() || to == v4 || to == v6) return Error::Format(kUnreachable, to.String());
  return {};
}

}  // namespace lwip

// Takes the first address of each family and ignores later ones. The MTU's upper bound lets it fit
// the netif's 16-bit field. Setup is only posted, yet the stack can be used at once, since dials
// and endpoints made on it queue behind Setup on the same strand.
Result<StackPtr> NewStack(const std::vector<net::Prefix>& local, size_t mtu, Stack::Output output) {
  std::optional<IPAddr> v4, v6;
  for (const auto& p : local) {
    const IPAddr a = p.Addr().Unmap();
    if (a.Is4() && !v4) v4 = a;
    if (a.Is6() && !v6) v6 = a;
  }
  if (!v4 && !v6) return Error::New("missing local address");
  if (mtu < 576 || mtu > 65535) return Error::Format("invalid mtu {}", mtu);
  auto stack = std::make_shared<LwipStack>(v4, v6, mtu, std::move(output));
  asio::post(StackStrand(), [stack] { stack->Setup(); });
  return StackPtr(stack);
}

}  // namespace ferrox::common::netstack
