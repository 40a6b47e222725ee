#include "component/loopback/detector.hpp"

#include <atomic>
#include <optional>

#include "component/callback/callback.hpp"
#include "component/iface/iface.hpp"
#include "component/resolver/env_bool.hpp"

namespace ferrox::component::loopback {

namespace {

using common::net::AddrPort;
using common::net::IPAddr;

const bool kDisabled = resolver::EnvBool("DISABLE_LOOPBACK_DETECTOR");

Error Reject(const constant::Metadata& m) {
  return Error::WrapText(fmt::format("{} to: {}", ErrReject().Message(), m.RemoteAddress()), ErrReject());
}

// Addresses compare unmapped and without a zone: the two ends of one connection may be reported
// in either form.
std::optional<AddrPort> Endpoint(const IPAddr& ip, uint16_t port) {
  IPAddr plain = ip.Unmap().WithZone("");
  if (!plain.IsValid()) return std::nullopt;
  return AddrPort{std::move(plain), port};
}

// A socket address read as the connection record's SetRemoteAddr reads it. A socket's own
// addresses are IP addresses with a port and need no record.
std::optional<AddrPort> Endpoint(const common::net::Addr& addr) {
  if (const AddrPort* ap = addr.Port() != 0 ? addr.IP() : nullptr; ap != nullptr && ap->addr.IsValid()) {
    return Endpoint(ap->addr, ap->port);
  }
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) return std::nullopt;
  return Endpoint(scratch.DstIP, scratch.DstPort);
}

// The two endpoints' bytes side by side: every new connection builds one or two of these, and
// printing the addresses cost more than the map. A leading byte tells which ends are IPv4, so the
// families cannot meet; a pair of IPv4 ends (13 bytes) stays within the string's own storage.
std::string PairKey(const AddrPort& local, const AddrPort& remote) {
  std::string key;
  key.reserve(1 + local.addr.size() + remote.addr.size() + 2 * 2);
  key.push_back(static_cast<char>((local.addr.Is4() ? 1 : 0) | (remote.addr.Is4() ? 2 : 0)));
  for (const AddrPort* end : {&local, &remote}) {
    key.append(reinterpret_cast<const char*>(end->addr.data()), end->addr.size());
    key.push_back(static_cast<char>(end->port >> 8));
    key.push_back(static_cast<char>(end->port & 0xff));
  }
  return key;
}

// The address the peer of an inbound connection dialled. A transparent inbound's socket is bound
// to the listener (a redirect rewrote the destination), so what the peer dialled is the record's
// original destination; every other inbound is dialled at its own address.
std::optional<AddrPort> DialledEnd(const constant::Metadata& m) {
  switch (m.Type) {
    case constant::Type::kRedir:
    case constant::Type::kTProxy:
    case constant::Type::kTun:
      return Endpoint(m.DstIP, m.DstPort);
    default:
      return Endpoint(m.InIP, m.InPort);
  }
}

}  // namespace

struct DetectorMaps {
  common::xsync::Map<std::string, bool> connMap;        // local and remote end of open outgoing TCP connections
  common::xsync::Map<std::string, bool> packetConnMap;  // bound "ip:port" of open outgoing UDP sockets
};

void Remembered::Forget() {
  if (key_.empty() || forgotten_.exchange(true, std::memory_order_acq_rel)) return;
  if (auto m = maps_.lock()) m->connMap.LoadAndDelete(key_);
}

// A recorded connection: its first Close forgets its key, every Close closes the connection. The
// record is its own member: a connection held idle keeps no closure or lock beside it.
class Detector::Forgetting final : public callback::DialedConnWrapper {
 public:
  Forgetting(constant::ConnPtr inner, Remembered remembered)
      : DialedConnWrapper(std::move(inner), common::net::BufferOps::kForward), remembered_(std::move(remembered)) {}

  Error Close() override {
    remembered_.Forget();
    return inner_->Close();
  }

 private:
  Remembered remembered_;
};

Detector::Detector() : maps_(std::make_shared<DetectorMaps>()) {}

const Error& ErrReject() {
  static const Error e = Error::Sentinel("reject loopback connection");
  return e;
}

DetectorPtr NewDetector() {
  if (kDisabled) return nullptr;
  return std::make_shared<Detector>();
}

Remembered Detector::Remember(const common::net::Conn& conn) {
  auto local = Endpoint(conn.LocalAddr());
  auto remote = Endpoint(conn.RemoteAddr());
  if (!local || !remote) return {};
  std::string key = PairKey(*local, *remote);
  maps_->connMap.Store(key, true);
  return Remembered(maps_, std::move(key));
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  Remembered remembered = Remember(*conn);
  if (!remembered) return conn;
  return std::make_shared<Forgetting>(std::move(conn), std::move(remembered));
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto local = Endpoint(conn->LocalAddr());
  if (!local) return conn;
  std::string key = local->String();
  maps_->packetConnMap.Store(key, true);
  return component::callback::NewCloseCallbackPacketConn(std::move(conn), [maps = std::weak_ptr(maps_), key] {
    if (auto m = maps.lock()) m->packetConnMap.LoadAndDelete(key);
  });
}

Error Detector::CheckConn(const constant::Metadata& m) {
  auto source = Endpoint(m.SrcIP, m.SrcPort);
  auto dialled = DialledEnd(m);
  if (!source || !dialled) return {};
  if (maps_->connMap.Load(PairKey(*source, *dialled)).second) return Reject(m);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& m) {
  auto source = Endpoint(m.SrcIP, m.SrcPort);
  if (!source) return {};
  auto local = iface::IsLocalIp(source->addr);
  if (!local) return local.error();
  if (!*local && !source->addr.IsLoopback()) return {};
  // A socket bound to the wildcard of the source's family, or to the IPv6 wildcard (dual-stack),
  // receives from the source's address too.
  const IPAddr any4 = IPAddr::V4(0, 0, 0, 0);
  const IPAddr any6 = IPAddr::V6({});
  for (const IPAddr& bound : {source->addr, source->addr.Is4() ? any4 : any6, any6}) {
    if (maps_->packetConnMap.Load(AddrPort{bound, source->port}.String()).second) return Reject(m);
  }
  return {};
}

}  // namespace ferrox::component::loopback
