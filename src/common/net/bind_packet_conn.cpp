/*
 * Presents a packet connection as a Conn by fixing the peer that writes go to; reads drop the
 * sender's address.
 */
#include "common/net/bind_packet_conn.hpp"

namespace ferrox::common::net {

Task<IoResult> BindPacketConn::Read(std::span<std::byte> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  co_return IoResult{r.n, std::move(r.err)};
}

Task<IoResult> BindPacketConn::Write(std::span<const std::byte> data) { return pc_->WriteTo(data, peer_); }

Addr BindPacketConn::LocalAddr() const {
  Addr local = pc_->LocalAddr();
  if (local.IsEmpty()) return Addr::Udp(AddrPort{IPAddr::V4(0, 0, 0, 0), 0});
  return local;
}

ConnPtr NewBindPacketConn(packet::EnhancePacketConnPtr pc, Addr peer) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(peer));
}

}  // namespace ferrox::common::net
