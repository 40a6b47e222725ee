// The general settings: applied to the parts of the engine that own them, and read back from them.
#include <mutex>

#include "adapter/adapter.hpp"
#include "adapter/inbound/listen.hpp"
#include "component/dialer/settings.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/http.hpp"
#include "component/iface/iface.hpp"
#include "component/keepalive/keepalive.hpp"
#include "component/resolver/resolver.hpp"
#include "component/resource/vehicle.hpp"
#include "component/tls/fingerprint.hpp"
#include "hub/executor/executor.hpp"
#include "hub/executor/subsystems.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"
#include "ntp/service.hpp"

namespace ferrox::hub::executor {
namespace {

// The general settings last applied, for the keys whose owners keep no readable copy.
struct LiveGeneral {
  std::mutex mu;
  config::General g;
  bool geo_auto_update = false;
  int64_t geo_update_interval = 0;
};
LiveGeneral& Live() {
  static LiveGeneral live;
  return live;
}

std::string NtpAddress(const config::NTP& n) {
  if (n.Server.find(':') == std::string::npos) return fmt::format("{}:{}", n.Server, n.Port);
  return fmt::format("[{}]:{}", n.Server, n.Port);
}

}  // namespace

void UpdateGeneral(const config::General& g, bool announce) {
  tunnel::Default()->SetMode(g.Mode);
  tunnel::Default()->SetFindProcessMode(g.FindProcessMode);
  component::resolver::IPv6Disabled.store(!g.IPv6, std::memory_order_relaxed);
  component::dialer::SetTcpConcurrent(g.TCPConcurrent);
  if (announce && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  adapter::inbound::SetTfo(g.InboundTfo);
  adapter::inbound::SetMPTCP(g.InboundMPTCP);
  component::keepalive::SetKeepAliveIdle(std::chrono::seconds(g.KeepAliveIdle));
  component::keepalive::SetKeepAliveInterval(std::chrono::seconds(g.KeepAliveInterval));
  component::keepalive::SetDisableKeepAlive(g.DisableKeepAlive);
  adapter::UnifiedDelay.store(g.UnifiedDelay, std::memory_order_relaxed);
  component::dialer::GlobalInterfaceName.Store(g.Interface);
  component::dialer::GlobalRoutingMark.store(static_cast<int32_t>(g.RoutingMark), std::memory_order_relaxed);
  if (announce && g.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", g.RoutingMark);
  component::iface::FlushCache();
  component::geodata::SetGeodataMode(g.GeodataMode);
  component::geodata::SetLoader(g.GeodataLoader);
  component::geodata::SetSiteMatcher(g.GeositeMatcher);
  component::geodata::SetGeoXUrl({g.GeoXUrl.GeoIp, g.GeoXUrl.Mmdb, g.GeoXUrl.ASN, g.GeoXUrl.GeoSite});
  component::http::SetUA(g.GlobalUA);
  component::resource::SetETag(g.ETagSupport);
  component::tls::SetGlobalFingerprint(g.GlobalClientFingerprint);
  if (!g.GlobalClientFingerprint.empty()) {
    log::Warnln(
        "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly on "
        "the proxy instead");
  }
  std::lock_guard lock(Live().mu);
  config::General& live = Live().g;
  // The inbound side (ports, LAN lists, bind address) belongs to the listener update.
  const config::Inbound inbound = live;
  live = g;
  static_cast<config::Inbound&>(live) = inbound;
}

void UpdateNTP(const config::NTP& n) {
if (n.Enable) {
    ntp::ReCreateNTPService(NtpAddress(n), n.Interval, n.DialerProxy, n.WriteToSystem);
  } else {
    ntp::ReCreateNTPService("", 0, "", false);
  }
}

void RecordGeoUpdate(bool auto_update, int64_t interval) {
  std::lock_guard lock(Live().mu);
  Live().geo_auto_update = auto_update;
  Live().geo_update_interval = interval;
}

config::General GetGeneral() {
  std::lock_guard lock(Live().mu);
  config::General g = Live().g;
  g.Mode = tunnel::Default()->Mode();
  g.FindProcessMode = tunnel::Default()->GetFindProcessMode();
  g.Sniffing = tunnel::Default()->IsSniffing();
  g.LogLevel = log::Level();
  g.IPv6 = !component::resolver::IPv6Disabled.load(std::memory_order_relaxed);
  g.TCPConcurrent = component::dialer::GetTcpConcurrent();
  g.InboundTfo = adapter::inbound::Tfo();
  g.InboundMPTCP = adapter::inbound::MPTCP();
  g.UnifiedDelay = adapter::UnifiedDelay.load(std::memory_order_relaxed);
  g.Interface = component::dialer::GlobalInterfaceName.Load();
  g.RoutingMark = component::dialer::GlobalRoutingMark.load(std::memory_order_relaxed);
  g.GeodataMode = component::geodata::GeodataMode();
  g.GeodataLoader = component::geodata::LoaderName();
  g.GeositeMatcher = component::geodata::SiteMatcherName();
  g.GeoAutoUpdate = Live().geo_auto_update;
  g.GeoUpdateInterval = Live().geo_update_interval;
  if (g.BindAddress.empty()) g.BindAddress = "*";
  if (auto running = listener::RunningTunOptions()) {
    g.Tun = *running;
  } else {
    g.Tun = listener::LastTunConf();
  }
  return g;
}

std::function<void()> TemporaryUpdateGeneral(const config::General& g) {
  config::General snapshot = GetGeneral();
  UpdateGeneral(g, false);
  return [snapshot] { UpdateGeneral(snapshot, false); };
}

}  // namespace ferrox::hub::executor
