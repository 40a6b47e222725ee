#include "tunnel/tunnel.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "log/log.hpp"
#include "tunnel/nat.hpp"
#include "tunnel/road.hpp"
#include "tunnel/statistic/tracker.hpp"
#include "tunnel/udp_workers.hpp"

namespace ferrox::tunnel {

// ---- the UDP road

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  std::call_once(udp_once_, [this] {
    common::runtime::Start();
    workers_ = std::make_unique<UdpWorkers>(*this, std::max<size_t>(4, common::runtime::IoThreads()));
  });
  workers_->Put(constant::NewPacketAdapter(std::move(packet), std::move(metadata)));
}

Task<void> Tunnel::HandleUDPConn(constant::PacketAdapterPtr packet) {
  constant::Metadata& md = *packet->Metadata();
  if (!IsHandle(md.Type)) {
    packet->Drop();
    co_return;
  }
  if (!md.Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataDebugText(md));
    packet->Drop();
    co_return;
  }
  FixMetadata(md);
  if (Error err = PreHandleMetadata(*md.Clone())) {
    log::Debugln("[Metadata PreHandle] error: {}", err.Message());
    packet->Drop();
    co_return;
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto [sender, loaded] = nat_->GetOrCreate(packet->Key(), [&]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr s = std::make_shared<PacketSender>(ex);
    if (auto sniffer = sniffer_.Load(); IsSniffing() && sniffer && sniffer->Enable()) {
      s = sniffer->UDPSniff(packet, std::move(s));
    }
    return s;
  });
  // The worker that called us holds the tunnel, so shared_from_this cannot fail here.
  if (!loaded) common::runtime::Spawn(RunSession(shared_from_this(), sender, packet, packet->Key()), "udp session");
  co_await sender->SendWait(std::move(packet));
}

namespace {

Task<void> HandleUDPToLocal(std::shared_ptr<WriteBackProxy> write_back, constant::PacketConnPtr conn,
                            constant::PacketSenderPtr sender, std::string key, common::net::AddrPort fallback,
                            constant::NatTablePtr nat) {
  WriteBackProxy::View target;
  for (;;) {
    conn->SetReadDeadline(common::net::DeadlineAfter(kUDPTimeout));
    auto r = co_await conn->WaitReadFrom();
    if (r.err) break;
    common::net::AddrPort source = fallback;
    if (r.addr.IsEmpty()) {
      log::Warnln("[UDP] reply without a source address, using {} instead; this may be caused by a wrongly "
                  "implemented server",
                  fallback.String());
    } else if (const common::net::AddrPort* ap = r.addr.IP()) {
      source = *ap;
    } else {
      log::Warnln("[UDP] reply source {} of kind {} is not a UDP address, using {} instead; this may be caused by "
                  "a wrongly implemented server",
                  r.addr.String(), r.addr.Network(), fallback.String());
    }
    const common::net::IPAddr ip = sender->RestoreReadFrom(source.addr.Unmap()).Unmap();
    // Named, not a temporary of the co_await expression: g++ 12 mishandles those in coroutines.
    const common::net::Addr reply_from = common::net::Addr::Udp({ip, source.port});
    write_back->Refresh(target);
    IoResult w{0, Error::Closed()};
    if (target.target) w = co_await target.target->WriteBack(r.data, reply_from);
    r.put.reset();
    if (w.err) break;
  }
  sender->Close();
  conn->Close();
  nat->Delete(key);
}

}  // namespace

Task<void> Tunnel::RunSession(std::shared_ptr<Tunnel> self, constant::PacketSenderPtr sender,
                              constant::PacketAdapterPtr first, std::string key) {
  auto fail = [&] {
    sender->Close();
    nat_->Delete(key);
  };
  constant::MetadataPtr md = first->Metadata()->Clone();
  if (Error err = co_await sender->DoSniff(*md)) {
    log::Warnln("[UDP] DoSniff error: {}", err.Message());
    fail();
    co_return;
  }
  PreHandleMetadata(*md);
  auto route = co_await ResolveMetadata(md);
  if (!route) {
    log::Warnln("[UDP] Parse metadata failed: {}", route.error().Message());
    fail();
    co_return;
  }
  const constant::ProxyPtr proxy = route->proxy;
  const constant::Rule* rule = route->rule.get();
  const constant::MetadataPtr dial_md = md->Pure();

  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDialTimeout);
  auto pc = co_await Retry<constant::PacketConnPtr>(
      ctx, [&](context::ContextPtr c) { return proxy->ListenPacketContext(std::move(c), dial_md); },
      [&](const Error& err) { LogMetadataErr(*md, rule, *proxy, err); });
  cancel();
  if (!pc) {
    first->HandshakeFailure(pc.error());
    fail();
    co_return;
  }
  LogMetadata(*this, *md, rule, **pc);
  auto tracker = statistic::NewUDPTracker(*pc, *manager_, md, rule, 0, 0, true);
  sender->AddMapping(*first->Metadata(), *dial_md);
  auto write_back = NewWriteBackProxy(first);
  const common::net::AddrPort fallback{dial_md->DstIP.Unmap(), dial_md->DstPort};
  common::runtime::Spawn(HandleUDPToLocal(write_back, tracker, sender, key, fallback, nat_), "udp reply");
  co_await sender->Process(tracker, write_back);
}

}  // namespace ferrox::tunnel
