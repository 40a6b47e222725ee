/*
 * Carries proxied traffic through a SOCKS5 server. A stream gets optional TLS and then a CONNECT
 * request on the connection it is given, while datagrams first need a control connection of their
 * own, whose UDP ASSOCIATE reply names the relay to send to. Both paths meet in handshake, which
 * ties the SOCKS exchange to the caller's context. The packet connection and a spawned drain task
 * share the UDP socket and the control connection, so an end on either side closes both.
 */
#include "adapter/outbound/socks5.hpp"

#include <cstring>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "common/net/handshake.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/config.hpp"
#include "component/tls/stream.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::outbound {

namespace socks5 = transport::socks5;
using common::net::AddrPort;

namespace {

// One association: datagrams go to the relay endpoint the server named and are taken only from
// it; the control connection's end ends the association.
class socksPacketConn final : public common::net::PacketConn {
 public:
  socksPacketConn(common::net::PacketConnPtr udp, AddrPort relay, common::net::ConnPtr control)
      : udp_(std::move(udp)), relay_(std::move(relay)), control_(std::move(control)) {}

  // A datagram from a stranger costs only another read, so it cannot end the association, but a
  // packet from the relay that does not decode is returned as an error.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      ReadFromResult r = co_await udp_->ReadFrom(buf);
      if (r.err) co_return ReadFromResult{0, {}, r.err};
      const AddrPort* from = r.from.IP();
      // Both addresses are unmapped before the comparison, so an IPv4 relay still matches when a
      // dual-stack socket reports it in the IPv6-mapped form. The port has to match as well.
      if (from == nullptr || from->addr.Unmap() != relay_.addr.Unmap() || from->port != relay_.port) {
        log::Debugln("[SOCKS5] dropped a datagram from {}: not the relay {}", r.from, relay_.String());
        continue;
      }
      auto packet = std::span(reinterpret_cast<const uint8_t*>(buf.data()), r.n);
      auto decoded = socks5::DecodeUDPPacket(packet);
      if (!decoded) co_return ReadFromResult{0, {}, decoded.error()};
      auto src = decoded->addr.UDPAddr();
      if (!src) co_return ReadFromResult{0, {}, Error::New("parse udp addr error")};
      const size_t n = decoded->payload.size();
      // The payload lies behind the SOCKS header in the same buffer and is shifted to the front;
      // the ranges can overlap, hence memmove. The caller's buffer must have room for the header
      // too: with an IPv4 source that is 10 bytes, so 1400 bytes of payload need 1410.
      std::memmove(buf.data(), decoded->payload.data(), n);
      co_return ReadFromResult{n, std::move(*src), {}};
    }
  }

  // The destination travels only in the SOCKS header. If it cannot be encoded, nothing is sent.
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    auto packet = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(to),
                                          std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!packet) co_return IoResult{0, packet.error()};
    co_return co_await udp_->WriteTo(std::as_bytes(std::span(*packet)), common::net::Addr::Udp(relay_));
  }

  Error Close() override {
    // Closing the control connection also ends the pending read in DrainControl, which then closes
    // both connections again, so a second Close on either must be harmless.
    control_->Close();
    return udp_->Close();
  }
  common::net::Addr LocalAddr() const override { return udp_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return udp_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return udp_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return udp_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return udp_->GetExecutor(); }
  int NativeHandle() const override { return udp_->NativeHandle(); }

 private:
  const common::net::PacketConnPtr udp_;
  const AddrPort relay_;
  const common::net::ConnPtr control_;
};

// Reads the control connection until it ends, then ends the association.
Task<void> DrainControl(common::net::ConnPtr control, common::net::PacketConnPtr udp) {
  std::array<std::byte, 512> sink;
  for (;;) {
    // Only an error ends the loop; whatever the server sends on this connection is thrown away.
    IoResult r = co_await control->Read(sink);
    if (r.err) break;
  }
  control->Close();
  // Closing the socket is how the user of the association learns that the server ended it.
  udp->Close();
}

}  // namespace

// A null `tls` means the server is spoken to in plain SOCKS5.
Socks5::Socks5(BaseOption base, Socks5Option option, component::tls::ConfigPtr tls)
    : Base(std::move(base)), option_(std::move(option)), tls_(std::move(tls)) {}

std::optional<socks5::User> Socks5::user() const {
  // The user name alone decides whether credentials are offered; a password without one is
  // ignored.
  if (option_.UserName.empty()) return std::nullopt;
  return socks5::User{option_.UserName, option_.Password};
}

Task<Result<socks5::Addr>> Socks5::handshake(const ContextPtr& ctx, common::net::ConnPtr c,
                                             const socks5::Addr& target, uint8_t command) {
  auto guard = common::net::SetupContextForConn(ctx, c);
  auto bound = co_await socks5::ClientHandshake(*c, target, command, user());
  Error err = bound ? Error{} : bound.error();
  // Finish gets the error by pointer and may change it, so the result is judged only afterwards: a
  // context that ended can fail a handshake that had itself succeeded.
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return bound;
}

Task<Result<common::net::ConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                             const constant::Metadata& metadata) {
  if (tls_) {
    CO_TRY(auto stream, co_await HandshakeTLS(ctx, c, tls_, addr_));
    c = std::move(stream);
  }
  // The request goes through `c` as it is now, so with TLS the target address and the credentials
  // are sent encrypted. The bound address of a CONNECT reply has no use here and is dropped.
  CO_TRY(auto target, serializesSocksAddr(metadata));
  CO_TRY(auto bound, co_await handshake(ctx, c, socks5::Addr(std::move(target)), socks5::kCmdConnect));
  (void)bound;
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto dialed = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!dialed) co_return ConnectError(addr_, dialed.error());
  common::net::ConnPtr control = *dialed;
  // `control` is captured by reference: once TLS has replaced it below, a failure closes the TLS
  // stream and not the bare connection.
  auto fail = [&control](Error e) -> Result<constant::PacketConnPtr> {
    control->Close();
    return e;
  };

  if (tls_) {
    auto stream = component::tls::Stream::Client(control, tls_);
    if (!stream) co_return fail(stream.error());
    // The outcome is not looked at: a failed TLS handshake fails the SOCKS handshake below.
    auto [tctx, cancel] = context::WithTimeout(context::Context::Background(), kSocks5UDPTLSTimeout);
    // `tctx` hangs off the background context, so this step has its five seconds whatever remains
    // of `ctx`. `cancel` runs after Finish, because the guard would otherwise see a context that
    // ended.
    auto guard = common::net::SetupContextForConn(tctx, *stream);
    Error err = co_await (*stream)->Handshake();
    co_await guard->Finish(&err);
    cancel();
    control = *stream;
  }

  static const socks5::Addr kAnyIPv4(std::vector<uint8_t>{socks5::kAtypIPv4, 0, 0, 0, 0, 0, 0});
  auto bound = co_await handshake(ctx, control, kAnyIPv4, socks5::kCmdUDPAssociate);
  if (!bound) {
    co_return fail(Error::WrapText(fmt::format("client hanshake error: {}", bound.error()), bound.error()));
  }
  auto bound_udp = bound->UDPAddr();
  if (!bound_udp) co_return fail(Error::New("invalid UDP bind address"));
  AddrPort relay = *bound_udp->IP();
  if (relay.addr.IsUnspecified()) {
    auto server = co_await resolveUDPAddr(ctx, addr_, constant::DNSPrefer::kIPv4Prefer);
    if (!server) co_return fail(server.error());
    relay.addr = server->addr;
  }

  auto udp = co_await dialer_->ListenPacket(ctx, "udp", "", relay);
  if (!udp) co_return fail(udp.error());
  // Started after the last step that can fail, so `fail` never competes with the drain. The task
  // holds its own references to both connections.
  common::runtime::Spawn(control->GetExecutor(), DrainControl(control, *udp), "socks5 control");
  auto pc = std::make_shared<socksPacketConn>(*udp, relay, control);
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  component::tls::ConfigPtr tls;
  if (option.TLS) {
    tls = TRY(NewClientTLSConfig(option.Server, option.Cert));
  }
  BaseOption base{.Name = option.Name,
                  .Addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port)),
                  .Type = constant::AdapterType::kSocks5,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  auto s = std::make_shared<Socks5>(base, option, tls);
  // The adapter is handed out only with a working dialer, since ListenPacketContext uses it for
  // the control connection and the UDP socket.
  auto d = s->MakeDialer();
  if (!d) return d.error();
  return s;
}

}  // namespace ferrox::adapter::outbound
