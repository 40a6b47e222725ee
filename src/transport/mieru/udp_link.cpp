// The sending side one socket's sessions share: the outbox that puts datagrams on the socket in
// order, and the link that seals a session's segment for one peer.
#include "transport/mieru/udp.hpp"

#include <algorithm>

#include "common/net/send_datagram.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::mieru {

namespace {
namespace net = common::net;
}  // namespace

void Outbox::Start(common::runtime::TaskGroup* group) {
  if (group) {
    group->Spawn(pc_->GetExecutor(), Run(shared_from_this()), "mieru udp send");
  } else {
    common::runtime::Spawn(pc_->GetExecutor(), Run(shared_from_this()), "mieru udp send");
  }
}

void Outbox::Send(std::vector<std::byte> datagram, const net::Addr& to) {
  {
    std::lock_guard lock(w_.Lock());
    if (closed_) return;
    if (!queue_.empty()) {
      queue_.emplace_back(std::move(datagram), to);
      return;  // the task is already on its way
    }
  }
  // Straight out when nothing waits before it, without blocking: a hop to the sending task for
  // each datagram cost more than the send itself. Only a full socket buffer leaves it to the task.
  const IoResult r = common::net::SendDatagram(*pc_, datagram, to);
  if (!r.err || r.err.IsClosed()) return;
  {
    std::lock_guard lock(w_.Lock());
    if (closed_) return;
    queue_.emplace_back(std::move(datagram), to);
  }
  w_.ReleaseAll();
}

void Outbox::Close() {
  {
    std::lock_guard lock(w_.Lock());
    closed_ = true;
  }
  w_.ReleaseAll();
}

Task<void> Outbox::Run(std::shared_ptr<Outbox> self) {
  std::deque<std::pair<std::vector<std::byte>, net::Addr>> batch;
  for (;;) {
    if (!co_await self->w_.Park([&] { return !self->queue_.empty() || self->closed_; })) break;
    {
      std::lock_guard lock(self->w_.Lock());
      if (self->closed_) break;
      batch.swap(self->queue_);
    }
    // A datagram that fails to leave is a lost one: the reliability layer sends it again.
    for (auto& [datagram, to] : batch) co_await self->pc_->WriteTo(datagram, to);
    batch.clear();
  }
}

void UdpLink::Send(Metadata m, std::span<const std::byte> payload) {
  m.timestamp = CurrentMinute();
  const size_t used = kNonceSize + kSealedMetadataSize + PayloadWireSize(m, payload.size());
  int room = mtu > used ? static_cast<int>(mtu - used) : 0;
  std::vector<std::byte> prefix;
  if (IsDataType(m.type)) prefix = RandomPadding(std::min(shaping.max_prefix, room));
  room -= static_cast<int>(prefix.size());
  const auto suffix = RandomPadding(std::min(shaping.max_suffix, room));
  const bool shaped = shaping.shape_every_datagram || !shaped_once.exchange(true);
  const Nonce nonce = shaping.NewNonce(username, shaped);
  sent.fetch_add(payload.size(), std::memory_order_relaxed);
  out->Send(SealDatagram(key, nonce, m, payload, prefix, suffix, pad_bit), peer);
}

size_t UdpLink::PieceSize(bool low_entropy) const {
  const size_t room = mtu - kDatagramOverhead;
  return low_entropy ? LowEntropyPiece(room, shaping.low_entropy_mode) : room;
}

}  // namespace ferrox::transport::mieru
