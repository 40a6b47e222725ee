#include "component/loopback/detector.hpp"

#include "common/callback/callback.hpp"
#include "component/iface/iface.hpp"
#include "component/resolver/env_bool.hpp"

namespace ferrox::component::loopback {

namespace {

const bool kDisabled = resolver::EnvBool("DISABLE_LOOPBACK_DETECTOR");

Error Reject(const constant::Metadata& m) {
  return Error::WrapText(fmt::format("{} to: {}", ErrReject().Message(), m.RemoteAddress()), ErrReject());
}

}  // namespace

const Error& ErrReject() {
  static const Error e = Error::Sentinel("reject loopback connection");
  return e;
}

DetectorPtr NewDetector() {
  if (kDisabled) return nullptr;
  return std::make_shared<Detector>();
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  constant::Metadata local;
  if (local.SetRemoteAddr(conn->LocalAddr())) return conn;
  common::net::IPAddr ip = local.DstIP.Unmap();
  if (!ip.IsValid()) return conn;
  std::string key = common::net::AddrPort{ip, local.DstPort}.String();
  maps_->connMap.Store(key, true);
  return common::callback::NewCloseCallbackConn(std::move(conn), [maps = std::weak_ptr(maps_), key] {
    if (auto m = maps.lock()) m->connMap.LoadAndDelete(key);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  constant::Metadata local;
  if (local.SetRemoteAddr(conn->LocalAddr())) return conn;
  if (!local.DstIP.Unmap().IsValid()) return conn;
  uint16_t port = local.DstPort;
  maps_->packetConnMap.Store(port, true);
  return common::callback::NewCloseCallbackPacketConn(std::move(conn), [maps = std::weak_ptr(maps_), port] {
    if (auto m = maps.lock()) m->packetConnMap.LoadAndDelete(port);
  });
}

Error Detector::CheckConn(const constant::Metadata& m) {
  common::net::IPAddr ip = m.SrcIP.Unmap();
  if (!ip.IsValid()) return {};
  if (maps_->connMap.Load(common::net::AddrPort{ip, m.SrcPort}.String()).second) return Reject(m);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& m) {
  common::net::IPAddr ip = m.SrcIP.Unmap();
  if (!ip.IsValid()) return {};
  auto local = iface::IsLocalIp(ip);
  if (!local) return local.error();
  if ((*local || ip.IsLoopback()) && maps_->packetConnMap.Load(m.SrcPort).second) return Reject(m);
  return {};
}

}  // namespace ferrox::component::loopback
