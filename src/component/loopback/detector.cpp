#include "component/loopback/detector.hpp"

#include <atomic>
#include <cstring>
#include <optional>

#include "common/maphash/maphash.hpp"
#include "common/net/listening_ports.hpp"
#include "component/callback/callback.hpp"
#include "component/iface/iface.hpp"
#include "component/resolver/env_bool.hpp"

namespace ferrox::component::loopback {

namespace {

using common::net::AddrPort;
using common::net::IPAddr;

const bool kDisabled = resolver::EnvBool("DISABLE_LOOPBACK_DETECTOR");

std::atomic<int64_t> g_transparent_inbounds{0};

// Whether an outgoing TCP connection to `remote_port` can reach one of the engine's inbounds.
bool MayComeBack(uint16_t remote_port) {
  return common::net::IsListeningPort(remote_port) || g_transparent_inbounds.load(std::memory_order_relaxed) > 0;
}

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

// The pair's key: see EndsKey.
EndsKey PairKey(const AddrPort& local, const AddrPort& remote) {
  EndsKey key;
  uint8_t* p = key.bytes.data();
  *p++ = static_cast<uint8_t>((local.addr.Is4() ? 1 : 0) | (remote.addr.Is4() ? 2 : 0));
  for (const AddrPort* end : {&local, &remote}) {
    std::memcpy(p, end->addr.data(), end->addr.size());
    p += end->addr.size();
    *p++ = static_cast<uint8_t>(end->port >> 8);
    *p++ = static_cast<uint8_t>(end->port & 0xff);
  }
  key.size = static_cast<uint8_t>(p - key.bytes.data());
  return key;
}

// The address the peer of an inbound connection dialled (see Metadata::DialledAddrPort).
std::optional<AddrPort> DialledEnd(const constant::Metadata& m) {
  const AddrPort dialled = m.DialledAddrPort();
  return Endpoint(dialled.addr, dialled.port);
}

}  // namespace

struct EndsKeyHash {
  uint64_t operator()(uint64_t seed, const EndsKey& key) const {
    return common::maphash::Comparable(common::maphash::Seed{seed},
                                       std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.size));
  }
};

struct DetectorMaps {
  common::xsync::Map<EndsKey, bool, EndsKeyHash> connMap;  // local and remote end of open outgoing TCP connections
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

TransparentHold HoldTransparentInbound() {
  g_transparent_inbounds.fetch_add(1, std::memory_order_relaxed);
  return TransparentHold(&g_transparent_inbounds, [](const void*) {
    g_transparent_inbounds.fetch_sub(1, std::memory_order_relaxed);
  });
}

Remembered Detector::Remember(const common::net::Conn& conn) {
  // The remote end first: a connection that cannot come back needs no local end (a system call).
  auto remote = Endpoint(conn.RemoteAddr());
  if (!remote || !MayComeBack(remote->port)) return {};
  auto local = Endpoint(conn.LocalAddr());
  if (!local) return {};
  const EndsKey key = PairKey(*local, *remote);
  maps_->connMap.Store(key, true);
  return Remembered(maps_, key);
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
