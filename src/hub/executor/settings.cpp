// The general settings: the configuration's record published whole (constant/settings.hpp) for
// every part that reads it, the tunnel's and the log's own switches set, and all of it read back.
#include <mutex>

#include "common/net/netip.hpp"
#include "component/dialer/settings.hpp"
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

// The general section last applied, for the keys that neither the published record nor the
// tunnel and the log hold.
struct LiveGeneral {
  std::mutex mu;
  config::General g;
};
LiveGeneral& Live() {
  static LiveGeneral live;
  return live;
}

std::string NtpAddress(const config::NTP& n) {
  return common::net::JoinHostPort(n.Server, std::to_string(n.Port));
}

}  // namespace

void UpdateGeneral(const config::General& g, tunnel::Tunnel& t, bool announce) {
  t.SetMode(g.Mode);
  t.SetFindProcessMode(g.FindProcessMode);
  const constant::Settings& next = g.Settings;
  constant::EditSettings([&next](constant::Settings& s) { s = next; });
  component::keepalive::AnnounceKeepAliveSwitch(next.disable_keep_alive);
  if (announce && next.tcp_concurrent) log::Infoln("Use tcp concurrent");
  if (announce && next.routing_mark > 0) log::Infoln("Use routing mark: {:#x}", next.routing_mark);
  component::iface::FlushCache();
  if (!next.global_client_fingerprint.empty()) {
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
  g.Settings = *constant::CurrentSettings();
  // With the TUN listener's own mark, as the dialer uses it.
  g.Settings.routing_mark = component::dialer::RoutingMark();
  g.Mode = t.Mode();
  g.FindProcessMode = t.GetFindProcessMode();
  g.Sniffing = t.IsSniffing();
  g.LogLevel = log::Level();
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
