// The TCP and UDP connections over lwIP's pcbs, with the process-wide lwIP state they run on (one
// strand, lwIP's timers). Included by lwip_stack.cpp alone, which stands outside the unity batches
// because lwIP's headers clash with the system's network headers.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock_timer.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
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

namespace ferrox::common::netstack::lwip {

using net::AddrPort;
using net::IPAddr;
using net::deadline::PipeDeadline;
using net::deadline::Waiters;

// Write fills sbuf up to this size and then waits, so sbuf never grows past it.
inline constexpr size_t kSendBuffer = 64 * 1024;  // bytes a writer may leave ahead of lwIP's own buffer
// Once this many are waiting, OnRecv drops new arrivals and keeps the older ones.
inline constexpr size_t kUdpQueue = 512;           // datagrams waiting for a UDP reader
inline constexpr Duration kTcpTimer = std::chrono::milliseconds(TCP_TMR_INTERVAL);

struct Global {
  Executor strand = runtime::MakeStrand(runtime::IoExecutor());
  bool initialised = false;
  std::unique_ptr<ClockTimer> timer;
  // Counts runs of the TCP timer, to derive the slower reassembly timers from it.
  int ticks = 0;
};

inline Global& G() {
  static Global* g = new Global;  // lives as long as the process: lwIP's state is static too
  return *g;
}

// Each run arms the next one after its work is done, counting from the current time, so a late run
// delays the following ones instead of bunching them. The timer must exist already, which
// EnsureInit sees to.
inline void ArmTimers() {
  Global& g = G();
  g.timer->Arm(GetClock().Monotonic() + kTcpTimer, [] {
    Global& g = G();
    tcp_tmr();
    // With lwIP's usual 250 ms TCP interval, every fourth tick makes the one-second period its
    // reassembly timers expect.
    if (++g.ticks % 4 == 0) {
      ip_reass_tmr();
      ip6_reass_tmr();
    }
    ArmTimers();
  });
}

// On the strand.
inline void EnsureInit() {
  // A plain flag is enough because calls are serialised by the strand. lwip_init has to run before
  // the first timer tick touches lwIP's state.
  Global& g = G();
  if (g.initialised) return;
  g.initialised = true;
  lwip_init();
  g.timer = std::make_unique<ClockTimer>(g.strand);
  ArmTimers();
}

inline ip_addr_t ToLwip(const IPAddr& a) {
  ip_addr_t out;
  // An IPv4 address fills only part of the union, so the rest is zeroed first. The address bytes
  // are copied as they stand, since lwIP also keeps them in network order.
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

inline IPAddr FromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) return IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4);
  return IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16);
}

inline Error LwipError(err_t e) {
  switch (e) {
    case ERR_RST: return Error::New("connection reset by peer");
    case ERR_ABRT: return Error::New("connection aborted");
    // Maps to the same error that a local close gives.
    case ERR_CLSD: return Error::Closed();
    case ERR_TIMEOUT: return Error::New("connection timed out");
    case ERR_RTE: return Error::New("no route to host");
    default: return Error::Format("network stack error {}", int(e));
  }
}

// The state of one TCP connection shared by its Conn (any thread, under the waiters' lock) and
// lwIP's callbacks (the strand). The pcb itself is touched on the strand only.
struct TcpCore : std::enable_shared_from_this<TcpCore> {
  explicit TcpCore(const Executor& ex) : read_dl(ex), write_dl(ex) {}

  // Strand only.
  tcp_pcb* pcb = nullptr;

  // Under waiters.Lock().
  Waiters waiters;
  PipeDeadline read_dl, write_dl;
  // Unread bytes run from roff to the end. Read moves roff forward and empties the vector once it
  // has caught up, so taking bytes does not shift the remainder.
  std::vector<std::byte> rbuf;
  size_t roff = 0;
  std::vector<std::byte> sbuf;
  // shut_wr records that the caller asked to end the write side; shut_sent records that Flush has
  // passed this on to lwIP, so it happens once.
  bool connected = false, eof = false, closed = false, shut_wr = false, shut_sent = false;
  Error err;
  // LocalAddr and RemoteAddr read these without the lock, so they must be set before the
  // connection is shared.
  AddrPort local, remote;

  // A null pbuf means the peer has finished sending. Otherwise the whole chain is copied and freed
  // here, and returning ERR_OK tells lwIP that the data was taken. The receive window is not
  // reopened here; Read does that.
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
  // Acknowledged bytes make room in lwIP's send buffer, so this is where bytes that did not fit
  // earlier move on.
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    static_cast<TcpCore*>(arg)->Flush();
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t e) {
    auto* c = static_cast<TcpCore*>(arg);
    c->pcb = nullptr;  // lwIP has freed it
    {
      std::lock_guard lock(c->waiters.Lock());
      // The first error is kept. One that arrives before the connection is up is marked as a
      // connect failure.
      if (!c->err) c->err = c->connected ? LwipError(e) : Error::Wrap("connect", LwipError(e));
    }
    c->waiters.ReleaseAll();
  }
  static err_t OnConnected(void* arg, tcp_pcb*, err_t) {
    auto* c = static_cast<TcpCore*>(arg);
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
        // tcp_write takes a 16-bit length, hence the cap.
        const size_t room = std::min<size_t>(tcp_sndbuf(pcb), 0xffff);
        if (room == 0) break;
        const size_t n = std::min(room, sbuf.size() - off);
        // The copy flag is needed because the bytes are erased from sbuf below, while lwIP may
        // have to send them again. On failure the remainder stays queued in order.
        if (tcp_write(pcb, sbuf.data() + off, u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
        off += n;
      }
      if (off) {
        sbuf.erase(sbuf.begin(), sbuf.begin() + off);
        freed = true;
      }
      // Waiting for an empty sbuf puts the end of the stream behind the last byte written.
      if (shut_wr && !shut_sent && sbuf.empty()) shut = shut_sent = true;
    }
    // Shuts the sending half only. The lock is released by now because lwIP's callbacks take it
    // themselves, and pcb is checked again below since OnErr would have cleared it.
    if (shut) tcp_shutdown(pcb, 0, 1);
    if (pcb) tcp_output(pcb);
    if (freed) waiters.ReleaseAll();
  }

  // Detaches from lwIP and closes the pcb. Strand only.
  void Drop() {
    if (!pcb) return;
    // The callbacks come off first, so nothing that closing or aborting sets off can reach this
    // core through its raw pointer.
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    // tcp_close can fail for lack of memory; aborting then makes sure the pcb is released.
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
  }
};

// Calls change the shared core under its lock and post any work on the pcb to the strand. The
// posted handlers hold the core by shared pointer, so it outlives this object until Drop has run.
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
        // Buffered bytes are served before end of stream, error or deadline are looked at, so data
        // that arrived ahead of a reset still reaches the reader. Only a local close discards it.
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
      // With unread data waiting, an empty buffer would find the condition below already true and
      // loop without progress.
      if (buf.empty()) co_return IoResult{0, {}};
      // The condition has to name every state the loop above acts on; one left out would leave the
      // reader parked. A false result means the wait was cancelled.
      const bool woken = co_await c.waiters.Park([&c] {
        return c.closed || c.roff < c.rbuf.size() || c.eof || c.err || c.read_dl.Expired();
      });
      if (!woken) co_return IoResult{0, Error::Canceled()};
    }
  }

  // Completes once all bytes are in sbuf, not when they are sent. Writing 100,000 bytes to an
  // empty sbuf queues 65,536, then waits for room for the other 34,464. On an error the count
  // tells how much was queued before it.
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
      // Only marks the intent; Flush shuts the pcb down when sbuf has drained. Later writes fail
      // at once.
      core_->shut_wr = true;
    }
    asio::post(G().strand, [core = core_] { core->Flush(); });
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) return {};
      // Set before the waiters are released, so that a woken reader or writer finds it. A second
      // Close returns early and posts nothing.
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

// Shared between LwipPacketConn and lwIP's receive callback: the queue and the closed flag are
// under the waiters' lock, the pcb belongs to the strand.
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
    // The callback owns the pbuf, so it is freed whether the datagram was queued or dropped.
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
          // One call takes one datagram, and what does not fit is lost: 1500 bytes read into a
          // 1000-byte buffer lose the last 500.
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
    // The payload is already in p, so the caller may reuse its buffer. The handler owns p and
    // frees it even if the pcb is gone. Success therefore means queued: the outcome of udp_sendto
    // is not reported.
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
      // Sends posted after this find no pcb and only free their pbuf.
      core->pcb = nullptr;
    });
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(AddrPort{IPAddr(), core_->port}); }
  Error SetReadDeadline(Deadline d) override {
    core_->read_dl.Set(d, core_->waiters, core_);
    return {};
  }
  // WriteTo never waits, so a write deadline has nothing to cut short.
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return G().strand; }

 private:
  std::shared_ptr<UdpCore> core_;
};

}  // namespace ferrox::common::netstack::lwip
