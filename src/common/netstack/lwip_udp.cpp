// UDP over the lwIP stack: datagrams lwIP delivers wait in a bounded queue for the reader; sends
// go to lwIP on the strand.
#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>

#include "common/netstack/lwip_core.hpp"

namespace ferrox::common::netstack::lwip {

using net::AddrPort;
using net::IPAddr;

namespace {

constexpr size_t kUdpQueue = 512;  // datagrams waiting for a UDP reader

}  // namespace

// Nothing slows a UDP sender down, so once the queue is full the new datagram is dropped and the
// older ones stay. The pbuf is ours in both cases and must be freed.
void UdpCore::OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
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

namespace {

// The caller's end of a UdpCore. The queue and the closed flag are guarded by the waiters' lock,
// while the pcb is used only in tasks on the strand.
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
        // A waiting datagram is returned even if the deadline has passed.
        if (!c.queue.empty()) {
          auto [d, from] = std::move(c.queue.front());
          c.queue.pop_front();
          // Each read uses up one whole datagram: 1200 bytes read into a 1000-byte buffer give
          // 1000, and the remaining 200 are gone.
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

  // Success means the datagram was queued for the strand, not that it was sent; what happens to it
  // later is not reported.
  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override {
    const AddrPort* ap = to.IP();
    if (!ap) co_return IoResult{0, Error::New("udp destination must be an IP address")};
    if (data.size() > 0xffff) co_return IoResult{0, Error::New("datagram too large")};
    if (Error e = CheckDestination(ap->addr, core_->v4, core_->v6)) co_return IoResult{0, std::move(e)};
    {
      std::lock_guard lock(core_->waiters.Lock());
      if (core_->closed) co_return IoResult{0, Error::Closed()};
    }
    // PBUF_TRANSPORT leaves room in front of the data for the UDP and IP headers.
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(data.size()), PBUF_RAM);
    if (!p) co_return IoResult{0, Error::New("out of memory")};
    pbuf_take(p, data.data(), u16_t(data.size()));
    // The task takes over the pbuf. udp_sendto does not free it, so the task does, whether or not
    // there was a pcb to send on.
    asio::post(StackStrand(), [core = core_, p, dst = ToLwip(ap->addr.Unmap()), port = ap->port] {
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
    // Once udp_remove has run on the strand, OnRecv can't be called again, so the core may go when
    // this task lets it go. Clearing pcb makes sends still queued behind it drop their datagrams.
    asio::post(StackStrand(), [core = core_] {
      if (core->pcb) udp_remove(core->pcb);
      core->pcb = nullptr;
    });
    return {};
  }
  // The address is left unspecified because the endpoint is bound to a port on any address, not to
  // one of the local ones.
  net::Addr LocalAddr() const override { return net::Addr::Udp(AddrPort{IPAddr(), core_->port}); }
  Error SetReadDeadline(Deadline d) override {
    core_->read_dl.Set(d, core_->waiters, core_);
    return {};
  }
  // WriteTo never waits for room, so there is nothing for a deadline to interrupt.
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return StackStrand(); }

 private:
  std::shared_ptr<UdpCore> core_;
};

}  // namespace

net::PacketConnPtr NewPacketConn(std::shared_ptr<UdpCore> core) {
  return std::make_shared<LwipPacketConn>(std::move(core));
}

}  // namespace ferrox::common::netstack::lwip
