/*
 * Carries SOCKS5 datagrams between clients and the tunnel over one UDP socket. NewUDP binds it and
 * gives PacketServer a callback that checks the sender, strips the SOCKS5 header and passes the
 * payload on as a Packet. Replies return through that Packet's WriteBack, which puts a header back
 * on and sends from the same socket.
 */
#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "listener/socks/socks.hpp"
#include "log/log.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::socks {

namespace socks5 = transport::socks5;
using common::net::Addr;

namespace {

class Packet final : public constant::UDPPacket {
 public:
  // `payload` must point into `buf`: the packet keeps the buffer only so that this view stays
  // valid.
  Packet(common::net::PacketConnPtr pc, Addr r_addr, common::buf::PooledBuffer buf, std::span<const std::byte> payload)
      : pc_(std::move(pc)), r_addr_(std::move(r_addr)), buf_(std::move(buf)), payload_(payload) {}

  std::span<const std::byte> Data() const override { return payload_; }
  // The view is cleared along with the buffer, so Data() is empty afterwards instead of pointing
  // at released memory.
  void Drop() override {
    payload_ = {};
    buf_.reset();
  }
  Addr LocalAddr() const override { return r_addr_; }
  std::optional<Addr> InAddr() const override { return pc_->LocalAddr(); }
  // `from` goes into the SOCKS5 header to tell the client which remote answered; the datagram
  // itself goes to the client. If encoding fails, nothing is sent and the result is 0 bytes with
  // the error.
  Task<IoResult> WriteBack(std::span<const std::byte> data, const Addr& from) override {
    auto datagram = socks5::EncodeUDPPacket(
        socks5::ParseAddrToSocksAddr(from),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!datagram) return Ready(IoResult{0, datagram.error()});
    return Ready(SendDatagram(*pc_, std::as_bytes(std::span(*datagram)), r_addr_));
  }

 private:
  common::net::PacketConnPtr pc_;
  Addr r_addr_;
  common::buf::PooledBuffer buf_;
  std::span<const std::byte> payload_;
};

}  // namespace

Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-SOCKS"), adapter::inbound::WithSpecialRules("")};
  }
  auto pc = TRY(adapter::inbound::ListenPacketContext(common::runtime::IoExecutor(), context::Context::Background(),
                                                      "udp", address));
  int one = 1;
  if (common::net::sys::SetOption(pc->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    log::Warnln("Failed to Reuse UDP Address: {}", Error::FromErrno(errno).Message());
  }
  // A second handle, because `pc` is moved into the server below while packets still need the
  // socket for replies.
  common::net::PacketConnPtr relay = pc;
  auto on_packet = [relay, tunnel = std::move(tunnel), additions = std::move(additions)](
                       common::buf::PooledBuffer buf, size_t n, const Addr& from) {
    const auto* ip = from.IP();
    // Only a client holding a live association may relay; others are dropped silently.
    if (!ip || !HasAssociation(ip->addr)) return;
    auto decoded = socks5::DecodeUDPPacket(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), n));
    if (!decoded) return;
    // A view into `buf`, not a copy. With an IPv4 target the header takes 10 bytes, so a 30-byte
    // datagram leaves 20 here.
    const auto payload = std::as_bytes(decoded->payload);
    auto packet = std::make_shared<Packet>(relay, from, std::move(buf), payload);
    auto [p, md] = adapter::inbound::NewPacket(decoded->addr, std::move(packet), constant::Type::kSocks5, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(md));
  };
  return PacketServer::Start(std::move(pc), std::string(address), std::move(on_packet));
}

}  // namespace ferrox::listener::socks
