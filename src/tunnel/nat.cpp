/*
 * Carries the datagrams of UDP sessions: a table keeps one sender per key, and a sender queues
 * packets until its loop writes them to the outbound connection. Send and SendWait fill the
 * bounded channel, and Process takes packets out one by one, points the write-back proxy at the
 * current one and lets ProcessPacket find the target and write. Address mappings learned from one
 * packet serve later ones and, in reverse, restore the source of replies. A packet is dropped
 * where its way ends, be it a refused send, the drain in Close or the end of ProcessPacket.
 */
#include "tunnel/nat.hpp"

#include <boost/asio/deferred.hpp>

#include "log/log.hpp"
#include "tunnel/road.hpp"

namespace ferrox::tunnel {

// ---- table

Table::GetOrCreateResult Table::GetOrCreate(std::string_view key,
                                            const std::function<constant::PacketSenderPtr()>& maker) {
  auto [sender, loaded] = sessions_.LoadOrStoreFn(std::string(key), maker);
  return {std::move(sender), loaded};
}

void Table::Delete(std::string_view key) { sessions_.LoadAndDelete(std::string(key)); }

constant::PacketSenderPtr Table::Get(std::string_view key) { return sessions_.Load(std::string(key)).first; }

// ---- write-back proxy

void WriteBackProxy::UpdateWriteBack(constant::WriteBackerPtr target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
  // Raised under the lock after the target is set, so a reader that sees the new number and then
  // takes the lock finds that target or a later one.
  version_.fetch_add(1, std::memory_order_release);
}

void WriteBackProxy::Refresh(View& view) const {
  if (version_.load(std::memory_order_acquire) == view.version) return;
  std::lock_guard lock(mu_);
  view.target = target_;
  // Read again under the lock, so target and number belong together; the mutex already gives the
  // ordering.
  view.version = version_.load(std::memory_order_relaxed);
}

Task<IoResult> WriteBackProxy::WriteBack(std::span<const std::byte> data, const common::net::Addr& addr) {
  View view;
  Refresh(view);
  if (!view.target) co_return IoResult{0, Error::Closed()};
  // The view holds its own copy of the target, so no lock is kept across the await.
  co_return co_await view.target->WriteBack(data, addr);
}

// ---- sender

PacketSender::PacketSender(const Executor& ex) : ch_(ex, kSessionQueueSize) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
}

void PacketSender::AddMapping(const constant::Metadata& origin, const constant::Metadata& target) {
  std::unique_lock lock(mapping_mu_);
  auto& to = origin_to_target_[origin.String()];
  if (!to.IsValid()) to = target.DstIP;
  auto& back = target_to_origin_[target.DstIP];
  if (!back.IsValid()) back = origin.DstIP;
}

common::net::IPAddr PacketSender::RestoreReadFrom(const common::net::IPAddr& from) {
  std::shared_lock lock(mapping_mu_);
  // An origin without an IP, such as a packet sent to a host name, is stored as invalid, and the
  // real source is then returned.
  if (auto it = target_to_origin_.find(from); it != target_to_origin_.end() && it->second.IsValid()) {
    return it->second;
  }
  return from;
}

void PacketSender::Send(constant::PacketAdapterPtr packet) {
  if (ctx_->IsDone() || !ch_.try_send(boost::system::error_code{}, packet)) packet->Drop();
}

Task<void> PacketSender::SendWait(constant::PacketAdapterPtr packet) {
  if (ctx_->IsDone()) {
    packet->Drop();
    co_return;
  }
  if (ch_.try_send(boost::system::error_code{}, packet)) co_return;
  // Bound to ctx_, so Close also wakes a sender that waits on a full queue.
  auto [ec] = co_await context::Bind(ctx_, ch_.async_send(boost::system::error_code{}, packet, asio::deferred));
  if (ec) packet->Drop();
}

void PacketSender::Close() {
  cancel_();
  // Cancelled first, so no Send queues behind the drain; a racing one meets the closed channel.
  while (ch_.try_receive([](boost::system::error_code, constant::PacketAdapterPtr p) {
    if (p) p->Drop();
  })) {
  }
  ch_.close();
}

Task<void> PacketSender::Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr write_back) {
  for (;;) {
    auto [ec, packet] = co_await context::Bind<void(boost::system::error_code, constant::PacketAdapterPtr)>(
        ctx_, ch_.async_receive(asio::deferred));
    if (ec || !packet) co_return;
    write_back->UpdateWriteBack(packet);
    co_await ProcessPacket(*conn, packet);
  }
}

Task<void> PacketSender::ProcessPacket(constant::PacketConn& conn, const constant::PacketAdapterPtr& packet) {
  // Covers the early returns below as well as the normal end.
  struct DropOnExit {
    const constant::PacketAdapterPtr& p;
    ~DropOnExit() { p->Drop(); }
  } drop{packet};

  const constant::Metadata& md = *packet->Metadata();
  std::optional<common::net::Addr> target;
  {
    std::shared_lock lock(mapping_mu_);
    if (auto it = origin_to_target_.find(md.String()); it != origin_to_target_.end() && it->second.IsValid()) {
      target = common::net::Addr::Udp({it->second.Unmap(), md.DstPort});
    }
  }
  if (!target) {
    // Works on a clone because the text of the packet's own metadata is the mapping key and must
    // not change.
    constant::MetadataPtr copy = md.Clone();
    PreHandleMetadata(*copy);
    // In these modes a valid IP is already settled, and clearing the name skips ResolveUDP.
    if ((copy->DNSMode == constant::DNSMode::kMapping || copy->DNSMode == constant::DNSMode::kHosts) &&
        copy->DstIP.IsValid()) {
      copy = copy->Clone();
      copy->Host.clear();
    }
    if (!copy->Host.empty()) {
      if (Error err = co_await conn.ResolveUDP(ctx_, copy)) {
        log::Warnln("[UDP] Resolve Ip error: {}", err.Message());
        co_return;
      }
    }
    if (!copy->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: {}", MetadataDebugText(*copy));
      co_return;
    }
    // Reached only with a valid IP, so a failed resolve is not remembered and the next datagram
    // tries again.
    AddMapping(md, *copy);
    target = copy->UDPAddr();
  }
  // A failed write only loses this datagram.
  if (!target) co_return;
  IoResult w = co_await conn.WriteTo(packet->Data(), *target);
  // Each successful write moves the read deadline to kUDPTimeout from now, so a session that keeps
  // sending stays open.
  if (!w.err) conn.SetReadDeadline(common::net::DeadlineAfter(kUDPTimeout));
}

}  // namespace ferrox::tunnel
