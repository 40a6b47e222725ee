// lwIP's headers clash with the system's network headers and declare functions without C linkage
// guards in the packaged options file, so this file includes them alone and stands outside the
// unity batches.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/clock_timer.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/netstack/stack.hpp"
#include "common/runtime/runtime.hpp"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4_frag.h>
#include <lwip/ip6_frag.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>
}

namespace ferrox::common::netstack {

using net::AddrPort;
using net::IPAddr;
using net::deadline::PipeDeadline;
using net::deadline::Waiters;

namespace {

constexpr size_t kSendBuffer = 64 * 1024;  // bytes a writer may leave ahead of lwIP's own buffer
constexpr size_t kUdpQueue = 512;           // datagrams waiting for a UDP reader
constexpr Duration kTcpTimer = std::chrono::milliseconds(TCP_TMR_INTERVAL);

struct Global {
  Executor strand = runtime::MakeStrand(runtime::IoExecutor());
  bool initialised = false;
  std::unique_ptr<ClockTimer> timer;
  int ticks = 0;
};

Global& G() {
  static Global* g = new Global;  // lives as long as the process: lwIP's state is static too
  return *g;
}

// lwIP 2.1's retransmission on timeout puts the unacknowledged segments in front of the unsent
// ones without merging them: after a fast retransmit has moved the first lost segment back to the
// unsent queue, that segment ends up behind later ones. The queue's head then never fits the
// one-segment window and the connection stalls for good. Restores the order by sequence number and
// sends again.
void RestoreUnsentOrder() {
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    bool sorted = true;
    for (tcp_seg* s = pcb->unsent; s && s->next; s = s->next) {
      if (TCP_SEQ_GT(lwip_ntohl(s->tcphdr->seqno), lwip_ntohl(s->next->tcphdr->seqno))) {
        sorted = false;
        break;
      }
    }
    if (sorted) continue;
    tcp_seg* in = pcb->unsent;
    tcp_seg* out = nullptr;
    while (in) {
      tcp_seg* s = in;
      in = in->next;
      tcp_seg** at = &out;
      while (*at && TCP_SEQ_LEQ(lwip_ntohl((*at)->tcphdr->seqno), lwip_ntohl(s->tcphdr->seqno))) at = &(*at)->next;
      s->next = *at;
      *at = s;
    }
    pcb->unsent = out;
    tcp_output(pcb);
  }
}

uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

// After a timeout lwIP sends the lost segments again but keeps its next sequence number at the
// highest byte it ever sent, and a bare acknowledgement carries that number. A peer whose window
// has shrunk (to zero, say) finds it beyond the window and drops the segment unread, so it never
// learns what we received: both sides then wait on each other. As other stacks do, such an
// acknowledgement carries the right edge of the peer's window instead. Strand only.
void KeepAckInWindow(std::span<uint8_t> ip) {
  const int version = ip.empty() ? 0 : ip[0] >> 4;
  size_t hl = 0;
  if (version == 4 && ip.size() >= 20 && ip[9] == IP_PROTO_TCP) {
    hl = size_t(ip[0] & 15) * 4;
  } else if (version == 6 && ip.size() >= 40 && ip[6] == IP_PROTO_TCP) {
    hl = 40;
  } else {
    return;
  }
  if (ip.size() < hl + 20) return;
  uint8_t* t = ip.data() + hl;
  const size_t tcp_len = ip.size() - hl;
  const size_t data_off = size_t(t[12] >> 4) * 4;
  if (data_off < 20 || data_off > tcp_len) return;
  if (tcp_len != data_off || (t[13] & 0x17) != 0x10) return;  // a bare ACK: no data, SYN, FIN or RST
  const uint16_t sport = uint16_t(t[0] << 8 | t[1]), dport = uint16_t(t[2] << 8 | t[3]);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->local_port != sport || pcb->remote_port != dport) continue;
    const uint32_t edge = pcb->lastack + pcb->snd_wnd;
    const uint32_t seq = Load32(t + 4);
    if (!TCP_SEQ_GT(seq, edge)) return;
    t[4] = uint8_t(edge >> 24);
    t[5] = uint8_t(edge >> 16);
    t[6] = uint8_t(edge >> 8);
    t[7] = uint8_t(edge);
    t[16] = t[17] = 0;
    uint32_t sum = version == 4 ? SumWords(ip.data() + 12, 8, 0) : SumWords(ip.data() + 8, 32, 0);
    sum += IP_PROTO_TCP + uint32_t(tcp_len);
    sum = SumWords(t, tcp_len, sum);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t check = uint16_t(~sum);
    t[16] = uint8_t(check >> 8);
    t[17] = uint8_t(check);
    return;
  }
}

void ArmTimers() {
  Global& g = G();
  g.timer->Arm(GetClock().Monotonic() + kTcpTimer, [] {
    Global& g = G();
    tcp_tmr();
    RestoreUnsentOrder();
    if (++g.ticks % 4 == 0) {
      ip_reass_tmr();
      ip6_reass_tmr();
    }
    ArmTimers();
  });
}

// On the strand.
void EnsureInit() {
  Global& g = G();
  if (g.initialised) return;
  g.initialised = true;
  lwip_init();
  g.timer = std::make_unique<ClockTimer>(g.strand);
  ArmTimers();
}

ip_addr_t ToLwip(const IPAddr& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof(out));
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.data(), 16);
  }
  return out;
}

IPAddr FromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) return IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4);
  return IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16);
}

Error LwipError(err_t e) {
  switch (e) {
    case ERR_RST: return Error::New("connection reset by peer");
    case ERR_ABRT: return Error::New("connection aborted");
    case ERR_CLSD: return Error::Closed();
    case ERR_TIMEOUT: return Error::New("connection timed out");
    case ERR_RTE: return Error::New("no route to host");
    default: return Error::Format("network stack error {}", int(e));
  }
}

class LwipStack;

// The state of one TCP connection shared by its Conn (any thread, under the waiters' lock) and
// lwIP's callbacks (the strand). The pcb itself is touched on the strand only.
struct TcpCore : std::enable_shared_from_this<TcpCore> {
  explicit TcpCore(const Executor& ex) : read_dl(ex), write_dl(ex) {}

  // Strand only.
  tcp_pcb* pcb = nullptr;

  // Under waiters.Lock().
  Waiters waiters;
  PipeDeadline read_dl, write_dl;
  std::vector<std::byte> rbuf;
  size_t roff = 0;
  std::vector<std::byte> sbuf;
  bool connected = false, eof = false, closed = false, shut_wr = false, shut_sent = false;
  u16_t mss_cap = TCP_MSS;  // the device's MTU less the IP and TCP headers
  Error err;
  AddrPort local, remote;

  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* c = static_cast<TcpCore*>(arg);
    {
      std::lock_guard lock(c->waiters.Lock());
      if (!p) {
        c->eof = true;
      } else {
        const size_t at = c->rbuf.size();
        c->rbuf.resize(at + p->tot_len);
        pbuf_copy_partial(p, c->rbuf.data() + at, p->tot_len, 0);
      }
    }
    if (p) pbuf_free(p);
    c->waiters.ReleaseAll();
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    static_cast<TcpCore*>(arg)->Flush();
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t e) {
    auto* c = static_cast<TcpCore*>(arg);
    c->pcb = nullptr;  // lwIP has freed it
    {
      std::lock_guard lock(c->waiters.Lock());
      if (!c->err) c->err = c->connected ? LwipError(e) : Error::Wrap("connect", LwipError(e));
    }
    c->waiters.ReleaseAll();
  }
  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t) {
    auto* c = static_cast<TcpCore*>(arg);
    // lwIP sizes segments by the route to the peer, and our one-address interface is no route:
    // without this cap a segment would exceed the device's MTU.
    if (pcb && pcb->mss > c->mss_cap) pcb->mss = c->mss_cap;
    {
      std::lock_guard lock(c->waiters.Lock());
      c->connected = true;
    }
    c->waiters.ReleaseAll();
    return ERR_OK;
  }

  // Moves what writers left in sbuf into lwIP, as far as its buffer allows. Strand only.
  void Flush() {
    if (!pcb) return;
    bool freed = false, shut = false;
    {
      std::lock_guard lock(waiters.Lock());
      size_t off = 0;
      while (off < sbuf.size()) {
        const size_t room = std::min<size_t>(tcp_sndbuf(pcb), 0xffff);
        if (room == 0) break;
        const size_t n = std::min(room, sbuf.size() - off);
        if (tcp_write(pcb, sbuf.data() + off, u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
        off += n;
      }
      if (off) {
        sbuf.erase(sbuf.begin(), sbuf.begin() + off);
        freed = true;
      }
      if (shut_wr && !shut_sent && sbuf.empty()) shut = shut_sent = true;
    }
    if (shut) tcp_shutdown(pcb, 0, 1);
    if (pcb) tcp_output(pcb);
    if (freed) waiters.ReleaseAll();
  }

  // Detaches from lwIP and closes the pcb. Strand only.
  void Drop() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
  }
};

class LwipConn final : public net::Conn {
 public:
  explicit LwipConn(std::shared_ptr<TcpCore> core) : core_(std::move(core)) {}
  ~LwipConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    TcpCore& c = *core_;
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard lock(c.waiters.Lock());
        if (c.closed) co_return IoResult{0, Error::Closed()};
        if (c.roff < c.rbuf.size()) {
          n = std::min(buf.size(), c.rbuf.size() - c.roff);
          std::memcpy(buf.data(), c.rbuf.data() + c.roff, n);
          c.roff += n;
          if (c.roff == c.rbuf.size()) {
            c.rbuf.clear();
            c.roff = 0;
          }
        } else if (c.eof) {
          co_return IoResult{0, Error::EOF_()};
        } else if (c.err) {
          co_return IoResult{0, c.err};
        } else if (c.read_dl.Expired()) {
          co_return IoResult{0, Error::Timeout()};
        }
      }
      if (n) {
        // The window opens again only as the reader takes bytes: that is the back-pressure.
        asio::post(G().strand, [core = core_, n] {
          if (core->pcb) tcp_recved(core->pcb, u16_t(n));
        });
        co_return IoResult{n, {}};
      }
      if (buf.empty()) co_return IoResult{0, {}};
      const bool woken = co_await c.waiters.Park([&c] {
        return c.closed || c.roff < c.rbuf.size() || c.eof || c.err || c.read_dl.Expired();
      });
      if (!woken) co_return IoResult{0, Error::Canceled()};
    }
  }

  Task<IoResult> Write(std::span<const std::byte> data) override {
    TcpCore& c = *core_;
    size_t done = 0;
    while (done < data.size()) {
      bool queued = false;
      {
        std::lock_guard lock(c.waiters.Lock());
        if (c.closed) co_return IoResult{done, Error::Closed()};
        if (c.err) co_return IoResult{done, c.err};
        if (c.shut_wr) co_return IoResult{done, Error::New("write after close of the write side")};
        if (c.write_dl.Expired()) co_return IoResult{done, Error::Timeout()};
        if (c.sbuf.size() < kSendBuffer) {
          const size_t n = std::min(kSendBuffer - c.sbuf.size(), data.size() - done);
          c.sbuf.insert(c.sbuf.end(), data.begin() + done, data.begin() + done + n);
          done += n;
          queued = true;
        }
      }
      if (queued) {
        asio::post(G().strand, [core = core_] { core->Flush(); });
        continue;
      }
      const bool woken = co_await c.waiters.Park([&c] {
        return c.closed || c.err || c.sbuf.size() < kSendBuffer || c.write_dl.Expired();
      });
      if (!woken) co_return IoResult{done, Error::Canceled()};
    }
    co_return IoResult{done, {}};
  }
  using net::Conn::Write;

  Error CloseWrite() override {
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) return Error::Closed();
      core_->shut_wr = true;
    }
    asio::post(G().strand, [core = core_] { core->Flush(); });
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) return {};
      core_->closed = true;
    }
    core_->waiters.ReleaseAll();
    asio::post(G().strand, [core = core_] { core->Drop(); });
    return {};
  }

  net::Addr LocalAddr() const override { return net::Addr::Tcp(core_->local); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(core_->remote); }
  Error SetReadDeadline(Deadline d) override {
    core_->read_dl.Set(d, core_->waiters, core_);
    return {};
  }
  Error SetWriteDeadline(Deadline d) override {
    core_->write_dl.Set(d, core_->waiters, core_);
    return {};
  }
  Executor GetExecutor() const override { return G().strand; }

 private:
  std::shared_ptr<TcpCore> core_;
};

struct UdpCore {
  explicit UdpCore(const Executor& ex) : read_dl(ex) {}
  udp_pcb* pcb = nullptr;  // strand only
  Waiters waiters;
  PipeDeadline read_dl;
  std::deque<std::pair<std::vector<std::byte>, AddrPort>> queue;
  bool closed = false;
  uint16_t port = 0;

  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* c = static_cast<UdpCore*>(arg);
    {
      std::lock_guard lock(c->waiters.Lock());
      if (c->queue.size() < kUdpQueue) {
        std::vector<std::byte> d(p->tot_len);
        pbuf_copy_partial(p, d.data(), p->tot_len, 0);
        c->queue.emplace_back(std::move(d), AddrPort{FromLwip(addr), port});
      }
    }
    pbuf_free(p);
    c->waiters.ReleaseAll();
  }
};

class LwipPacketConn final : public net::PacketConn {
 public:
  explicit LwipPacketConn(std::shared_ptr<UdpCore> core) : core_(std::move(core)) {}
  ~LwipPacketConn() override { Close(); }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    UdpCore& c = *core_;
    for (;;) {
      {
        std::lock_guard lock(c.waiters.Lock());
        if (c.closed) co_return ReadFromResult{0, {}, Error::Closed()};
        if (!c.queue.empty()) {
          auto [d, from] = std::move(c.queue.front());
          c.queue.pop_front();
          const size_t n = std::min(buf.size(), d.size());
          std::memcpy(buf.data(), d.data(), n);
          co_return ReadFromResult{n, net::Addr::Udp(from), {}};
        }
        if (c.read_dl.Expired()) co_return ReadFromResult{0, {}, Error::Timeout()};
      }
      const bool woken =
          co_await c.waiters.Park([&c] { return c.closed || !c.queue.empty() || c.read_dl.Expired(); });
      if (!woken) co_return ReadFromResult{0, {}, Error::Canceled()};
    }
  }

  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override {
    const AddrPort* ap = to.IP();
    if (!ap) co_return IoResult{0, Error::New("udp destination must be an IP address")};
    if (data.size() > 0xffff) co_return IoResult{0, Error::New("datagram too large")};
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) co_return IoResult{0, Error::Closed()};
    }
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(data.size()), PBUF_RAM);
    if (!p) co_return IoResult{0, Error::New("out of memory")};
    pbuf_take(p, data.data(), u16_t(data.size()));
    asio::post(G().strand, [core = core_, p, dst = ToLwip(ap->addr.Unmap()), port = ap->port] {
      if (core->pcb) udp_sendto(core->pcb, p, &dst, port);
      pbuf_free(p);
    });
    co_return IoResult{data.size(), {}};
  }

  Error Close() override {
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) return {};
      core_->closed = true;
    }
    core_->waiters.ReleaseAll();
    asio::post(G().strand, [core = core_] {
      if (core->pcb) udp_remove(core->pcb);
      core->pcb = nullptr;
    });
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(AddrPort{IPAddr(), core_->port}); }
  Error SetReadDeadline(Deadline d) override {
    core_->read_dl.Set(d, core_->waiters, core_);
    return {};
  }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return G().strand; }

 private:
  std::shared_ptr<UdpCore> core_;
};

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
    netif_add(&netif_, &addr, &mask, &gw, this, &LwipStack::Init, ip_input);
    if (v6_) {
      ip6_addr_t a6;
      std::memset(&a6, 0, sizeof(a6));
      std::memcpy(a6.addr, v6_->data(), 16);
      s8_t idx = 0;
      if (netif_add_ip6_address(&netif_, &a6, &idx) == ERR_OK) netif_ip6_addr_set_state(&netif_, idx, IP6_ADDR_PREFERRED);
    }
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    added_ = true;
  }

  void Input(std::span<const uint8_t> ip) override {
    if (!added_ || ip.empty() || closed_.load(std::memory_order_acquire)) return;
    // Only packets for our own addresses: lwIP would otherwise forward the rest between interfaces.
    const int version = ip[0] >> 4;
    if (version == 4) {
      if (!v4_ || ip.size() < 20 || std::memcmp(ip.data() + 16, v4_->data(), 4) != 0) return;
    } else if (version == 6) {
      if (!v6_ || ip.size() < 40 || std::memcmp(ip.data() + 24, v6_->data(), 16) != 0) return;
    } else {
      return;
    }
    if (ip.size() > 0xffff) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(ip.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, ip.data(), u16_t(ip.size()));
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }

  Task<Result<net::ConnPtr>> DialTcp(context::ContextPtr ctx, AddrPort dst) override {
    const IPAddr to = dst.addr.Unmap();
    const std::optional<IPAddr>& from = to.Is4() ? v4_ : v6_;
    if (!from) co_return Error::Format("dial tcp {}: no local address of that family", dst.String());
    auto core = std::make_shared<TcpCore>(G().strand);
    core->remote = AddrPort{to, dst.port};
    auto self = shared_from_this();
    asio::post(G().strand, [self, core, to, port = dst.port] { self->StartConnect(core, to, port); });
    using namespace asio::experimental::awaitable_operators;
    auto wait = [core]() -> Task<bool> {
      TcpCore& c = *core;
      co_return co_await c.waiters.Park([&c] { return c.connected || bool(c.err); });
    };
    auto conn = std::make_shared<LwipConn>(core);
    co_await (wait() || ctx->Done());
    bool connected = false;
    Error err;
    {
      std::lock_guard lock(core->waiters.Lock());
      connected = core->connected;
      err = core->err;
    }
    if (connected) co_return net::ConnPtr(conn);
    conn->Close();  // takes the lock itself
    if (err) co_return Error::Wrap(fmt::format("dial tcp {}", dst.String()), err);
    co_return ctx->Err() ? ctx->Err() : Error::Canceled();
  }

  Result<net::PacketConnPtr> ListenUdp() override {
    auto core = std::make_shared<UdpCore>(G().strand);
    auto self = shared_from_this();
    // The port is taken on the strand; the connection is usable at once, its sends queue behind.
    asio::post(G().strand, [self, core] {
      udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
      if (!pcb) return;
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
      udp_recv(pcb, &UdpCore::OnRecv, core.get());
    });
    return net::PacketConnPtr(std::make_shared<LwipPacketConn>(core));
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(G().strand, [self = shared_from_this()] {
      if (self->added_) netif_remove(&self->netif_);
      self->added_ = false;
    });
  }

  size_t Mtu() const override { return mtu_; }

 private:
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
    core->mss_cap = u16_t(std::min<size_t>(TCP_MSS, mtu_ - (to.Is4() ? 40 : 60)));
    tcp_nagle_disable(pcb);
    tcp_arg(pcb, core.get());
    tcp_recv(pcb, &TcpCore::OnRecv);
    tcp_sent(pcb, &TcpCore::OnSent);
    tcp_err(pcb, &TcpCore::OnErr);
    core->pcb = pcb;
    const ip_addr_t remote = ToLwip(to);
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

Executor StackStrand() { return G().strand; }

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
  asio::post(G().strand, [stack] { stack->Setup(); });
  return StackPtr(stack);
}

}  // namespace ferrox::common::netstack
