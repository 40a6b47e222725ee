// The general settings: published as one record (constant/settings.hpp) for every part that reads
// them, the tunnel's and the log's own switches set, and all of it read back.
#include <mutex>

#include "component/dialer/settings.hpp"
#include "component/geodata/geodata.hpp"
#include "component/iface/iface.hpp"
#include "component/keepalive/keepalive.hpp"
#include "constant/settings.hpp"
#include "hub/executor/executor.hpp"
#include "hub/executor/subsystems.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"
#include "ntp/service.hpp"

namespace ferrox::hub::executor {
namespace {

// The general settings last applied, for the keys that the published record leaves out.
struct LiveGeneral {
  std::mutex mu;
  config::General g;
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

void UpdateGeneral(const config::General& g, tunnel::Tunnel& t, bool announce,
                   const std::function<void(constant::Settings&)>& more) {
  t.SetMode(g.Mode);
  t.SetFindProcessMode(g.FindProcessMode);
  constant::EditSettings([&g, &more](constant::Settings& s) {
    s.ipv6 = g.IPv6;
    s.tcp_concurrent = g.TCPConcurrent;
    s.inbound_tfo = g.InboundTfo;
    s.inbound_mptcp = g.InboundMPTCP;
    s.keep_alive_idle = std::chrono::seconds(g.KeepAliveIdle);
    s.keep_alive_interval = std::chrono::seconds(g.KeepAliveInterval);
    s.disable_keep_alive = g.DisableKeepAlive;
    s.unified_delay = g.UnifiedDelay;
    s.interface_name = g.Interface;
    s.routing_mark = static_cast<int32_t>(g.RoutingMark);
    s.geodata_mode = g.GeodataMode;
    s.geodata_loader = component::geodata::NormalLoaderName(g.GeodataLoader);
    s.geosite_matcher = component::geodata::NormalSiteMatcherName(g.GeositeMatcher);
    s.geox_url = {g.GeoXUrl.GeoIp, g.GeoXUrl.Mmdb, g.GeoXUrl.ASN, g.GeoXUrl.GeoSite};
    s.global_ua = g.GlobalUA;
    s.etag_support = g.ETagSupport;
    s.global_client_fingerprint = g.GlobalClientFingerprint;
    if (more) more(s);
  });
  component::keepalive::AnnounceKeepAliveSwitch(g.DisableKeepAlive);
  if (announce && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  if (announce && g.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", g.RoutingMark);
  component::iface::FlushCache();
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

void UpdateNTP(const config::NTP& n, const tunnel::TunnelPtr& t) {
  if (n.Enable) {
    ntp::ReCreateNTPService(NtpAddress(n), n.Interval, n.DialerProxy, n.WriteToSystem, t);
  } else {
    ntp::ReCreateNTPService("", 0, "", false, nullptr);
  }
}

config::General GetGeneral(const tunnel::Tunnel& t) {
  std::lock_guard lock(Live().mu);
  config::General g = Live().g;
  const auto s = constant::CurrentSettings();
  g.Mode = t.Mode();
  g.FindProcessMode = t.GetFindProcessMode();
  g.Sniffing = t.IsSniffing();
  g.LogLevel = log::Level();
  g.IPv6 = s->ipv6;
  g.TCPConcurrent = s->tcp_concurrent;
  g.InboundTfo = s->inbound_tfo;
  g.InboundMPTCP = s->inbound_mptcp;
  g.UnifiedDelay = s->unified_delay;
  g.Interface = s->interface_name;
  // With the TUN listener's own mark, as the dialer uses it.
  g.RoutingMark = component::dialer::RoutingMark();
  g.GeodataMode = s->geodata_mode;
  g.GeodataLoader = s->geodata_loader;
  g.GeositeMatcher = s->geosite_matcher;
  g.GeoAutoUpdate = s->geo_auto_update;
  g.GeoUpdateInterval = s->geo_update_interval;
  if (g.BindAddress.empty()) g.BindAddress = "*";
  if (auto running = listener::RunningTunOptions()) {
    g.Tun = *running;
  } else {
    g.Tun = listener::LastTunConf();
  }
  return g;
}

std::function<void()> TemporaryUpdateGeneral(const config::General& g, const tunnel::TunnelPtr& t) {
  config::General snapshot = GetGeneral(*t);
  UpdateGeneral(g, *t, false);
  return [snapshot, t] { UpdateGeneral(snapshot, *t, false); };
}

}  // namespace ferrox::hub::executor
