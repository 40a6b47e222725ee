/*
 * Pairs a connection or packet from an inbound protocol with a newly built metadata record. The
 * builders share one sequence: destination first, then network and type, then the socket's
 * addresses, and the caller's additions last, so that these act on an otherwise filled record.
 * Most take the destination from a SOCKS address through SetDestination, while the CONNECT builder
 * parses host text itself. Failed conversions are skipped, not reported, so a returned record may
 * have no destination.
 */
#include "adapter/inbound/util.hpp"

#include <charconv>

namespace ferrox::adapter::inbound {

namespace socks5 = transport::socks5;

namespace {
// Makes "example.com." and "example.com" the same name; a text of dots alone becomes empty.
std::string TrimTrailingDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// from_chars reports success even when it stops at a non-digit, so the end pointer is checked too:
// "443" gives 443, while "80a", "70000" (overflow) and empty text all give 0.
uint16_t PortNumber(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() ? port : 0;
}
}  // namespace

void SetDestination(constant::Metadata& m, const socks5::Addr& target) {
  auto d = target.Destination();
  if (!d) return;
  if (d->IsName()) d->name = TrimTrailingDots(std::move(d->name));
  m.SetDestination(*d);
}

std::pair<common::net::ConnPtr, constant::MetadataPtr> NewSocket(const socks5::Addr& target, common::net::ConnPtr conn,
                                                                 constant::Type type,
                                                                 const std::vector<Addition>& additions) {
  auto m = std::make_shared<constant::Metadata>();
  SetDestination(*m, target);
  m->NetWork = constant::NetWork::kTCP;
  m->Type = type;
  SetSrcAddr(*m, conn->RemoteAddr());
  SetInAddr(*m, conn->LocalAddr());
  ApplyAdditions(*m, additions);
  // The addresses had to be read before this move gives `conn` away.
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5::Addr& target,
                                                                   constant::UDPPacketPtr packet, constant::Type type,
                                                                   const std::vector<Addition>& additions) {
  auto m = std::make_shared<constant::Metadata>();
  SetDestination(*m, target);
  m->NetWork = constant::NetWork::kUDP;
  m->Type = type;
  // The packet's LocalAddr is the sender's address here, so it fills both the raw and the parsed
  // source.
  m->RawSrcAddr = packet->LocalAddr();
  // Needs the destination set above; without a UDP address RawDstAddr stays as it was.
  if (auto dst = m->UDPAddr()) m->RawDstAddr = *dst;
  SetSrcAddr(*m, packet->LocalAddr());
  if (auto in = packet->InAddr()) SetInAddr(*m, *in);
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

std::pair<common::net::ConnPtr, constant::MetadataPtr> NewHTTP(const socks5::Addr& target, const common::net::Conn& source,
                                                               common::net::ConnPtr conn,
                                                               const std::vector<Addition>& additions) {
  auto m = std::make_shared<constant::Metadata>();
  SetDestination(*m, target);
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTP;
  // Both ends come from `source`; `conn` is only handed back and its addresses never enter the
  // record.
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  SetSrcAddr(*m, source.RemoteAddr());
  SetInAddr(*m, source.LocalAddr());
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<common::net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view request_host, common::net::ConnPtr conn,
                                                                const std::vector<Addition>& additions) {
  auto m = std::make_shared<constant::Metadata>();
  // The host part may lack a port (then 80); a bracketed IPv6 literal keeps its address. A port
  // that is no 16-bit number is 0.
  std::string host(request_host);
  uint16_t port = 80;
  // "example.com:8443" gives port 8443, "example.com:" keeps 80, and "[::1]" without a port loses
  // its brackets in the branch below.
  if (auto hp = common::net::SplitHostPort(request_host)) {
    host = hp->host;
    if (!hp->port.empty()) port = PortNumber(hp->port);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Trimmed only after the split, because in "example.com.:443" the dot stands before the port.
  host = TrimTrailingDots(std::move(host));
  // Brackets left inside the host make no destination, as no host-port text holds them.
  if (host.find_first_of("[]") == std::string::npos) m->SetDestination(common::net::Destination::FromHost(host, port));
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  SetSrcAddr(*m, conn->RemoteAddr());
  SetInAddr(*m, conn->LocalAddr());
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

}  // namespace ferrox::adapter::inbound
