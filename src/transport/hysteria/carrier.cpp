#include "transport/hysteria/carrier.hpp"

#include <charconv>

namespace ferrox::transport::hysteria {

Error CheckProtocol(std::string_view protocol) {
  if (protocol.empty() || protocol == "udp" || protocol == "wechat-video") return {};
  if (protocol == "faketcp") return Error::New(std::string(kErrFakeTcp));
  return Error::Format("unsupported protocol: {}", protocol);
}

Task<Result<quic::ConnectionPtr>> DialOverCarrier(const CarrierOptions& c, quic::ClientOptions quic) {
  if (auto err = CheckProtocol(c.protocol)) co_return err;
  auto ip = co_await c.resolve(c.server);
  if (!ip) co_return ip.error();
  common::net::PacketConnPtr pc;
  common::net::Addr remote;
  HopPacketConnPtr hopping;
  if (!c.hop_ports.empty()) {
    auto hop = co_await NewHopPacketConn(co_await asio::this_coro::executor,
                                         HopOptions{*ip, c.hop_ports, c.hop_interval, c.obfs, c.listen});
    if (!hop) co_return hop.error();
    hopping = *hop;
    // The hop timer already runs while Dial is suspended, so hops are refused outright until there
    // is a connection whose handshake can be asked about.
    hopping->HopWhen([] { return false; });
    remote = (*hop)->PseudoAddr();
    // The server answers the socket it last heard from; a client quiet over several hops would
    // leave it writing to one already closed, with nothing ever telling it otherwise.
    if (quic.keep_alive == Duration::zero() || quic.keep_alive > c.hop_interval) quic.keep_alive = c.hop_interval;
    pc = std::move(*hop);
  } else {
    auto sock = co_await c.listen();
    if (!sock) co_return sock.error();
    remote = common::net::Addr::Udp(common::net::AddrPort{*ip, c.port});
    pc = (c.obfs || c.protocol == "wechat-video") ? NewObfsPacketConn(std::move(*sock), c.obfs, c.protocol == "wechat-video")
                                                  : std::move(*sock);
  }
  auto conn = co_await quic::Dial(pc, remote, std::move(quic));
  if (!conn) {
    // The hop loop holds its own reference to the carrier, so merely dropping pc would not end it.
    pc->Close();
    co_return conn;
  }
  if (hopping) {
    // The weak pointer keeps the carrier from owning the connection; once that is gone the answer
    // is false and hopping stops.
    hopping->HopWhen([weak = std::weak_ptr<quic::Connection>(*conn)] {
      auto c = weak.lock();
      return c && c->HandshakeConfirmed();
    });
  }
  co_return conn;
}

Result<std::pair<std::string, uint16_t>> SplitHostPortNumber(std::string_view text) {
  auto hp = common::net::SplitHostPort(text);
  if (!hp) return hp.error();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // The end check refuses trailing text: "443x" parses as 443 but stops at the x. 70000 fits in
  // unsigned and fails only the range check.
  if (hp->port.empty() || ec != std::errc{} || end != hp->port.data() + hp->port.size() || port > 65535) {
    return Error::Format("address {}: invalid port", text);
  }
  return std::pair{std::move(hp->host), static_cast<uint16_t>(port)};
}

common::net::Addr UdpAddrOf(const std::string& host, uint16_t port) {
  if (auto ip = common::net::IPAddr::TryParse(host)) return common::net::Addr::Udp(common::net::AddrPort{*ip, port});
  return common::net::Addr("udp", host, port);
}

std::string AddrText(const common::net::Addr& addr) {
  if (const auto* ap = addr.IP()) return ap->String();
  return common::net::JoinHostPort(addr.Host(), std::to_string(addr.Port()));
}

}  // namespace ferrox::transport::hysteria
