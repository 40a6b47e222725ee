#include "adapter/inbound/util.hpp"

namespace ferrox::adapter::inbound {

namespace socks5 = transport::socks5;
using common::net::IPAddr;

namespace {
std::string TrimTrailingDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
}  // namespace

void SetDestination(constant::Metadata& m, const socks5::Addr& target) {
  const auto& b = target.Bytes();
  switch (target.Type()) {
    case socks5::kAtypIPv4:
      if (b.size() < 7) return;
      m.DstIP = IPAddr::FromSlice(b.data() + 1, 4);
      m.DstPort = static_cast<uint16_t>(b[5] << 8 | b[6]);
      break;
    case socks5::kAtypDomainName: {
      if (b.size() < 2 || b.size() < size_t(b[1]) + 4) return;
      const size_t n = b[1];
      m.Host = TrimTrailingDots(std::string(reinterpret_cast<const char*>(b.data() + 2), n));
      m.DstPort = static_cast<uint16_t>(b[2 + n] << 8 | b[3 + n]);
      break;
    }
    case socks5::kAtypIPv6:
      if (b.size() < 19) return;
      m.DstIP = IPAddr::FromSlice(b.data() + 1, 16);
      m.DstPort = static_cast<uint16_t>(b[17] << 8 | b[18]);
      break;
    default:
      return;
  }
  m.DstIP = m.DstIP.Unmap();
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
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5::Addr& target,
                                                                   constant::UDPPacketPtr packet, constant::Type type,
                                                                   const std::vector<Addition>& additions) {
  auto m = std::make_shared<constant::Metadata>();
  SetDestination(*m, target);
  m->NetWork = constant::NetWork::kUDP;
  m->Type = type;
  m->RawSrcAddr = packet->LocalAddr();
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
  // The host part may lack a port (then 80); a bracketed IPv6 literal keeps its address.
  std::string host(request_host), port;
  if (auto hp = common::net::SplitHostPort(request_host)) {
    host = hp->host;
    port = hp->port;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  host = TrimTrailingDots(std::move(host));
  if (port.empty()) port = "80";
  m->SetRemoteAddress(common::net::JoinHostPort(host, port));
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
