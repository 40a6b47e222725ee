// A stream view of a packet connection bound to one peer, and an address with a network name of
// its own.
#pragma once

#include "common/net/packet/packet_conn.hpp"

namespace ferrox::common::net {

class BindPacketConn final : public Conn {
 public:
  BindPacketConn(packet::EnhancePacketConnPtr pc, Addr peer) : pc_(std::move(pc)), peer_(std::move(peer)) {}

  // One datagram per read, from any sender.
  Task<IoResult> Read(std::span<std::byte> buf) override;
  // One datagram to the peer per write.
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Error Close() override { return pc_->Close(); }
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return peer_; }
  Error SetDeadline(Deadline d) override { return pc_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return pc_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return pc_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return pc_->GetExecutor(); }

  // The packet connection beneath, for callers that want datagrams with their senders.
  const packet::EnhancePacketConnPtr& PacketConn() const { return pc_; }

 private:
  packet::EnhancePacketConnPtr pc_;
  Addr peer_;
};

ConnPtr NewBindPacketConn(packet::EnhancePacketConnPtr pc, Addr peer);

}  // namespace ferrox::common::net
