/*
 * Renders a connection record as text, endpoints and JSON, and rewrites its destination. The
 * destination is a Host name, a DstIP or both; when both are set, the Host wins in String(),
 * Destination() and AddrType(). SetRemoteAddress() parses text and passes it to SetDestination(),
 * which leaves only one of the two, while SetRemoteAddr() can leave both. Pure() lets the address
 * win by handing out a record without the Host.
 */
#include "constant/metadata.hpp"

#include <charconv>

#include "common/json/writer.hpp"

namespace ferrox::constant {

namespace net = common::net;

namespace {
constexpr std::array<std::string_view, 3> kNetWorkTexts{"tcp", "udp", "all"};
// Entries stand in the order of Type's values, so index 3 is "Socks5" for kSocks5 = 3. A new kind
// needs its entry at the same index here and in kTypeKeywords.
constexpr std::array<std::string_view, 19> kTypeTexts{
    "HTTP",  "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess",  "Vless",  "Redir",       "TProxy", "Trojan",
    "Tunnel", "Tun",  "Tuic",   "Hysteria2", "AnyTLS",   "Mieru",  "Sudoku", "TrustTunnel", "Inner"};
constexpr std::array<std::string_view, 19> kTypeKeywords{
    "HTTP",   "HTTPS", "SOCKS4", "SOCKS5",    "SHADOWSOCKS", "VMESS", "VLESS",  "REDIR",       "TPROXY", "TROJAN",
    "TUNNEL", "TUN",   "TUIC",   "HYSTERIA2", "ANYTLS",      "MIERU", "SUDOKU", "TRUSTTUNNEL", "INNER"};

// "[host]:port" when the host has a colon, else "host:port".
std::string HostPortText(std::string_view host, uint16_t port) {
  return net::JoinHostPort(host, std::to_string(port));
}

constexpr std::string_view kMissingPort = "missing port in address";

// The address text of the JSON form: empty for an unset address.
std::string AddrJSONText(const net::IPAddr& ip) { return ip.IsValid() ? ip.String() : std::string(); }
}  // namespace

std::string_view String(NetWork n) { return detail::EnumText(n, kNetWorkTexts, "invalid"); }
void WriteJSON(common::json::Writer& w, NetWork n) { w.String(String(n)); }

std::string_view String(Type t) { return detail::EnumText(t, kTypeTexts, "Unknown"); }
void WriteJSON(common::json::Writer& w, Type t) { w.String(String(t)); }

Result<Type> ParseType(std::string_view text) {
  if (auto t = detail::EnumFind<Type>(text, kTypeKeywords)) return *t;
  return Error::Format("unknown type: {}", text);
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

std::string Metadata::RemoteAddress() const { return HostPortText(String(), DstPort); }

std::string Metadata::SourceAddress() const { return HostPortText(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::kInner) return std::string(kEngineName);
  const std::string src = SourceAddress();
  // Uid 0 means unknown, so it is left out of the text. The case with both details comes first,
  // because either of the later tests would drop one of them.
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", src, Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", src, Uid);
  if (!Process.empty()) return fmt::format("{}({})", src, Process);
  return src;
}

net::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

net::AddrPort Metadata::SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }

net::AddrPort Metadata::DialledAddrPort() const {
  switch (Type) {
    case Type::kRedir:
    case Type::kTProxy:
    case Type::kTun:
      return AddrPort();
    default:
      return {InIP.Unmap(), InPort};
  }
}

std::optional<net::Addr> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::kUDP || !DstIP.IsValid()) return std::nullopt;
  return net::Addr::Udp(AddrPort());
}

net::Destination Metadata::Destination() const {
  if (!Host.empty()) return net::Destination::FromHost(Host, DstPort);
  // The zone names an interface of this machine and means nothing to a remote server, so
  // fe80::1%eth0 is sent as fe80::1.
  if (DstIP.IsValid()) return net::Destination::FromIP(DstIP.WithZone(""), DstPort);
  return {"<nil>", {}, DstPort};
}

net::Destination Metadata::HeldDestination() const {
  if (Host.empty() && DstIP.IsValid()) return {{}, DstIP.WithZone(""), DstPort};
  return {Host, {}, DstPort};
}

uint8_t Metadata::AddrType() const {
  if (!Host.empty()) return kAtypDomainName;
  if (DstIP.Is4()) return kAtypIPv4;
  if (DstIP.Is6()) return kAtypIPv6;
  // With neither Host nor DstIP the kind is a domain name, which agrees with the name "<nil>" that
  // Destination() gives.
  return kAtypDomainName;
}

MetadataPtr Metadata::Clone() const { return std::make_shared<Metadata>(*this); }

MetadataPtr Metadata::Pure() const {
  if ((DNSMode == constant::DNSMode::kMapping || DNSMode == constant::DNSMode::kHosts) && DstIP.IsValid()) {
    // The Host is cleared on a copy, so the caller's record keeps its name.
    MetadataPtr copy = Clone();
    copy->Host.clear();
    return copy;
  }
  // lock() yields null for a record that no shared_ptr owns, such as one on the stack, and a copy
  // is returned instead. Otherwise the result is this very record with const removed: writing
  // through it changes the original.
  if (auto self = std::const_pointer_cast<Metadata>(weak_from_this().lock())) return self;
  return Clone();
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  auto split = net::SplitHostPort(hostport);
  if (!split) return split.error();
  const std::string& port_text = split->port;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // "http" and "70000" fail to parse, while "80x" parses as 80 but stops before the end; each
  // gives port 0. The reset is needed for the last case, where `port` already holds 80.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) port = 0;
  // The zone of a link-local literal stays with the address.
  if (auto ip = net::IPAddr::TryParse(split->host)) {
    SetDestination(net::Destination{{}, *ip, port});
  } else {
    SetDestination(net::Destination{std::move(split->host), {}, port});
  }
  return {};
}

void Metadata::SetDestination(const net::Destination& d) {
  if (d.IsName()) {
    Host = d.name;
    // The other field must be cleared: a stale Host would go on winning over a new DstIP.
    DstIP = {};
  } else {
    Host.clear();
    DstIP = d.ip.Unmap();
  }
  DstPort = d.port;
}

Error Metadata::SetRemoteAddr(const net::Addr& addr) {
  if (addr.IsEmpty()) return {};
  if (const net::AddrPort* ap = addr.IP(); ap && ap->addr.IsValid()) {
    // A port-0 endpoint names an address alone: no host name stays beside it.
    if (ap->port == 0) Host.clear();
    DstIP = ap->addr.Unmap();
    DstPort = ap->port;
    return {};
  }
  if (addr.IsDomain() && addr.Port() != 0) {
    Host = addr.Host();
    DstPort = addr.Port();
    return {};
  }
  return Error::Format("address {}: {}", addr.String(), kMissingPort);
}

// Host, the inbound fields and the raw socket addresses are not exchanged.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

void Metadata::WriteJSON(common::json::Writer& w) const {
  w.BeginObject()
      .Member("network", NetWork)
      .Member("type", Type)
      .Member("sourceIP", AddrJSONText(SrcIP))
      .Member("destinationIP", AddrJSONText(DstIP))
      .Member("sourceGeoIP", SrcGeoIP)
      .Member("destinationGeoIP", DstGeoIP)
      .Member("sourceIPASN", SrcIPASN.str())
      .Member("destinationIPASN", DstIPASN.str())
      .Member("sourcePort", std::to_string(SrcPort))
      .Member("destinationPort", std::to_string(DstPort))
      .Member("inboundIP", AddrJSONText(InIP))
      .Member("inboundPort", std::to_string(InPort))
      .Member("inboundName", InName)
      .Member("inboundUser", InUser.str())
      .Member("host", Host)
      .Member("dnsMode", DNSMode)
      .Member("uid", Uid)
      .Member("process", Process.str())
      .Member("processPath", ProcessPath.str())
      .Member("specialProxy", SpecialProxy.str())
      .Member("specialRules", SpecialRules.str())
      .Member("remoteDestination", RemoteDst)
      .Member("dscp", DSCP)
      .Member("sniffHost", SniffHost.str())
      .EndObject();
}

void SparseList::WriteJSON(common::json::Writer& w) const {
  // A filled list without entries is still written as a list; only one never filled takes the
  // empty optional and becomes null.
  if (list_) w.Value(*list_);
  else w.Value(std::optional<List>());
}

std::string Metadata::MarshalJSON() const { return common::json::Marshal(*this); }

}  // namespace ferrox::constant
