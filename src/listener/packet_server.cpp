#include "listener/packet_server.hpp"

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

Task<IoResult> Ready(IoResult r) { co_return r; }

}  // namespace ferrox::listener
