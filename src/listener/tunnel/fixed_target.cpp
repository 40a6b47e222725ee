/*
 * Listens on a local address and hands what arrives to the tunnel as traffic for one fixed target.
 * New serves TCP: handleTCP turns an accepted connection into a socket with metadata and spawns
 * its task. NewUDP serves datagrams: each is wrapped in a Packet that remembers its sender and
 * shares the socket, so that replies find their way back. Both bind first, parse the target second
 * and start serving last, so a bad target never reaches a running server.
 */
#include "listener/tunnel/fixed_target.hpp"

#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::tunnel {

namespace socks5 = transport::socks5;
using common::net::Addr;

namespace {

class Packet final : public constant::UDPPacket {
 public:
  Packet(common::net::PacketConnPtr pc, Addr r_addr, common::buf::PooledBuffer buf, size_t n)
      : pc_(std::move(pc)), r_addr_(std::move(r_addr)), buf_(std::move(buf)), n_(n) {}
  std::span<const std::byte> Data() const override { return {buf_.data(), n_}; }
  // Gives the buffer back early; the length goes to zero with it, so Data then yields an empty
  // span.
  void Drop() override {
    buf_.reset();
    n_ = 0;
  }
  // The client's address, not the socket's: the address the datagram arrived on is InAddr.
  Addr LocalAddr() const override { return r_addr_; }
  std::optional<Addr> InAddr() const override { return pc_->LocalAddr(); }
  // The address argument is ignored: a reply goes to the client that sent this datagram, whichever
  // remote host answered.
  Task<IoResult> WriteBack(std::span<const std::byte> data, const Addr&) override {
    return Ready(SendDatagram(*pc_, data, r_addr_));
  }

 private:
  common::net::PacketConnPtr pc_;
  Addr r_addr_;
  common::buf::PooledBuffer buf_;
  size_t n_;
};

Additions WithProxy(std::string_view proxy, Additions additions) {
  if (!proxy.empty()) additions.insert(additions.begin(), adapter::inbound::WithSpecialProxy(std::string(proxy)));
  return additions;
}

// The record is made at once; the connection's task is the tunnel's own, so that nothing of the
// listener is copied into a frame of each connection.
void handleTCP(common::net::ConnPtr conn, const constant::TunnelPtr& tunnel, const socks5::Addr& target,
               const Additions& additions) {
  auto [c, md] = adapter::inbound::NewSocket(target, std::move(conn), constant::Type::kTunnel, additions);
  // Read before `c` is moved into the hand-off: within a single call the order of the two
  // arguments would be unspecified.
  const Executor session_ex = common::runtime::SessionExecutor(c->GetExecutor());
  common::runtime::Spawn(session_ex, constant::HandOffTCPHolding(tunnel, std::move(c), std::move(md)), "tunnel connection");
}

}  // namespace

Error ErrInvalidTarget(std::string_view target) { return Error::Format("invalid target address {}", target); }

Result<ListenerPtr> New(std::string_view address, std::string_view target, std::string_view proxy,
                        constant::TunnelPtr tunnel, Additions additions) {
  auto l = TRY(adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", address));
  const socks5::Addr t = socks5::ParseAddr(target);
  if (t.empty()) {
    // The address is already bound at this point, so the listener is closed before the error is
    // returned.
    l->Close();
    return ErrInvalidTarget(target);
  }
  auto server = StreamServer::Start(
      std::move(l), std::string(address),
      [tunnel, t, additions = WithProxy(proxy, std::move(additions))](common::net::ConnPtr conn) {
        handleTCP(std::move(conn), tunnel, t, additions);
      },
      StreamServer::Handshake::kNone);
  return std::make_shared<Listener>(std::move(server), std::string(target), std::string(proxy));
}

Result<PacketConnPtr> NewUDP(std::string_view address, std::string_view target, std::string_view proxy,
                             constant::TunnelPtr tunnel, Additions additions) {
  auto pc = TRY(adapter::inbound::ListenPacket(common::runtime::IoExecutor(), "udp", address));
  const socks5::Addr t = socks5::ParseAddr(target);
  if (t.empty()) {
    pc->Close();
    return ErrInvalidTarget(target);
  }
  common::net::PacketConnPtr sock = pc;
  // `sock` is a second reference to the socket, because `pc` itself is moved into the server
  // below. The target and the finished additions are captured once and reused for every datagram.
  auto on_packet = [sock, tunnel, t, additions = WithProxy(proxy, std::move(additions))](
                       common::buf::PooledBuffer buf, size_t n, const Addr& from) {
    auto packet = std::make_shared<Packet>(sock, from, std::move(buf), n);
    auto [p, md] = adapter::inbound::NewPacket(t, std::move(packet), constant::Type::kTunnel, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(md));
  };
  auto server = PacketServer::Start(std::move(pc), std::string(address), std::move(on_packet));
  return std::make_shared<PacketConn>(std::move(server), std::string(target), std::string(proxy));
}

}  // namespace ferrox::listener::tunnel
