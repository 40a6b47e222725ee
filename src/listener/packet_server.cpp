#include "listener/packet_server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "common/runtime/runtime.hpp"
#include "listener/backoff.hpp"

namespace ferrox::listener {

using common::net::Addr;

std::shared_ptr<PacketServer> PacketServer::Start(common::net::PacketConnPtr pc, std::string raw_addr,
                                                  OnPacket on_packet) {
  auto self = std::make_shared<PacketServer>(Private{}, std::move(pc), std::move(raw_addr));
  common::runtime::Spawn(self->pc_->GetExecutor(), ReadLoop(self, std::move(on_packet)), "listener datagrams");
  return self;
}

Task<void> PacketServer::ReadLoop(std::shared_ptr<PacketServer> self, OnPacket on_packet) {
  Backoff backoff;
  for (;;) {
    auto buf = common::buf::PooledBuffer::Get(kDatagramBuffer);
    auto r = co_await self->pc_->ReadFrom(std::span(buf.data(), buf.capacity()));
    if (r.err) {
      if (self->closed_.load(std::memory_order_acquire)) break;
      co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    on_packet(std::move(buf), r.n, r.from);
  }
  self->done_.store(true, std::memory_order_release);
}

IoResult SendDatagram(common::net::PacketConn& pc, std::span<const std::byte> data, const Addr& to) {
  const auto* ap = to.IP();
  if (!ap) return IoResult{0, Error::FromErrno(EINVAL)};
  const Addr local_addr = pc.LocalAddr();
  const auto* local = local_addr.IP();
  const bool v6_socket = local && local->addr.Is6();
  asio::ip::address addr = ap->addr.Unmap().ToAsio();
  // An IPv4 peer on an IPv6 socket goes out as its mapped form.
  if (addr.is_v4() && v6_socket) addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  const asio::ip::udp::endpoint ep(addr, ap->port);
  // Under the socket's close lock: the listener may be closed on another thread meanwhile, and a
  // descriptor closed (and reused) under the send would put the datagram on some other socket.
  auto [n, err] = pc.CallOnSocket([&](int fd) {
    return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT, ep.data(), ep.size());
  });
  if (n < 0) return IoResult{0, err == EBADF ? Error::Closed() : Error::FromErrno(err)};
  return IoResult{static_cast<size_t>(n), {}};
}

Task<IoResult> Ready(IoResult r) { co_return r; }

}  // namespace ferrox::listener
