#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "common/net/asio_error.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "listener/backoff.hpp"
#include "listener/socks/socks.hpp"
#include "log/log.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::socks {

namespace socks5 = transport::socks5;
using common::net::Addr;

namespace {

constexpr size_t kDatagramBuffer = 16 * 1024;

class Packet final : public constant::UDPPacket {
 public:
  Packet(common::net::PacketConnPtr pc, Addr r_addr, common::buf::PooledBuffer buf, std::span<const std::byte> payload)
      : pc_(std::move(pc)), r_addr_(std::move(r_addr)), buf_(std::move(buf)), payload_(payload) {}

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    payload_ = {};
    buf_.reset();
  }
  Addr LocalAddr() const override { return r_addr_; }
  std::optional<Addr> InAddr() const override { return pc_->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> data, const Addr& from) override {
    auto datagram = socks5::EncodeUDPPacket(
        socks5::ParseAddrToSocksAddr(from),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!datagram) co_return IoResult{0, datagram.error()};
    co_return co_await SendDatagram(*pc_, std::as_bytes(std::span(*datagram)), r_addr_);
  }

 private:
  common::net::PacketConnPtr pc_;
  Addr r_addr_;
  common::buf::PooledBuffer buf_;
  std::span<const std::byte> payload_;
};

}  // namespace

Task<IoResult> SendDatagram(common::net::PacketConn& pc, std::span<const std::byte> data, const Addr& to) {
  const int fd = pc.NativeHandle();
  const auto* ap = to.IP();
  if (fd < 0 || !ap) co_return co_await pc.WriteTo(data, to);
  const auto* local = pc.LocalAddr().IP();
  const bool v6_socket = local && local->addr.Is6();
  asio::ip::address addr = ap->addr.Unmap().ToAsio();
  // An IPv4 peer on an IPv6 socket goes out as its mapped form.
  if (addr.is_v4() && v6_socket) addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  const asio::ip::udp::endpoint ep(addr, ap->port);
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT, ep.data(), ep.size());
  if (n < 0) co_return IoResult{0, Error::FromErrno(errno)};
  co_return IoResult{static_cast<size_t>(n), {}};
}

std::string UDPListener::Address() const { return pc_->LocalAddr().String(); }

Error UDPListener::Close() {
  closed_.store(true, std::memory_order_release);
  return pc_->Close();
}

Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-SOCKS"), adapter::inbound::WithSpecialRules("")};
  }
  const Executor ex = common::runtime::IoExecutor();
  auto pc = TRY(adapter::inbound::ListenPacketContext(ex, context::Context::Background(), "udp", address));
  int one = 1;
  if (::setsockopt(pc->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    log::Warnln("Failed to Reuse UDP Address: {}", Error::FromErrno(errno).Message());
  }
  auto self = std::make_shared<UDPListener>(UDPListener::Private{}, std::move(pc), std::string(address));
  common::runtime::Spawn(ex, UDPListener::ReadLoop(self, std::move(tunnel), std::move(additions)), "socks udp relay");
  return self;
}

Task<void> UDPListener::ReadLoop(std::shared_ptr<UDPListener> self, constant::TunnelPtr tunnel, Additions additions) {
  Backoff backoff;
  for (;;) {
    auto buf = common::buf::PooledBuffer::Get(kDatagramBuffer);
    auto r = co_await self->pc_->ReadFrom(std::span(buf.data(), buf.capacity()));
    if (r.err) {
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    const auto* from = r.from.IP();
    // Only a client holding a live association may relay (the datagram is dropped silently).
    if (!from || !HasAssociation(from->addr)) continue;
    auto decoded = socks5::DecodeUDPPacket(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), r.n));
    if (!decoded) continue;
    auto payload = std::as_bytes(decoded->payload);
    socks5::Addr target = decoded->addr;
    auto packet = std::make_shared<Packet>(self->pc_, r.from, std::move(buf), payload);
    auto [p, md] = adapter::inbound::NewPacket(target, std::move(packet), constant::Type::kSocks5, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(md));
  }
}

}  // namespace ferrox::listener::socks
