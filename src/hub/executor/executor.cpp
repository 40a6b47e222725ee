#include "hub/executor/executor.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/json/object.hpp>

#include "adapter/adapter.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/convert/decrypt.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/config.hpp"
#include "component/dialer/settings.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/http.hpp"
#include "component/iface/iface.hpp"
#include "component/keepalive/keepalive.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "component/profile/profile.hpp"
#include "component/resource/vehicle.hpp"
#include "component/resolver/host_value.hpp"
#include "component/resolver/resolver.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "component/updater/ui.hpp"
#include "config/parse_stages.hpp"
#include "config/raw_config.hpp"
#include "hub/executor/subsystems.hpp"
#include "hub/route/server.hpp"
#include "log/log.hpp"
#include "ntp/service.hpp"
#include "constant/inner.hpp"

namespace ferrox::hub::executor {
namespace {

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_loaded_hook;
std::atomic<bool> g_listeners_on{false};

common::runtime::AsyncMutex& ExecutorMutex() {
  static common::runtime::AsyncMutex mu;
  return mu;
}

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

void ReleaseMemory() { ::malloc_trim(0); }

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

std::string NtpAddress(const config::NTP& n) {
  if (n.Server.find(':') == std::string::npos) return fmt::format("{}:{}", n.Server, n.Port);
  return fmt::format("[{}]:{}", n.Server, n.Port);
}

void UpdateNTP(const config::NTP& n) {
  if (n.Enable) {
    ntp::ReCreateNTPService(NtpAddress(n), n.Interval, n.DialerProxy, n.WriteToSystem);
  } else {
    ntp::ReCreateNTPService("", 0, "", false);
  }
}

template <typename Provider>
void LoadProviders(const std::map<std::string, std::shared_ptr<Provider>>& providers, std::string_view kind) {
  for (const auto& [name, provider] : providers) {
    common::runtime::Spawn(
        [](std::shared_ptr<Provider> p, std::string kind) -> Task<void> {
          if (p->VehicleType() == constant::provider::VehicleType::kCompatible) {
            log::Infoln("Start initial compatible provider {}", p->Name());
          } else {
            log::Infoln("Start initial provider {}", p->Name());
          }
          if (Error err = co_await p->Initial()) {
            log::Warnln("initial {} provider {} error: {}", kind, p->Name(), err);
            co_return;
          }
          std::function<void(const std::string&)> hook;
          {
            std::lock_guard lock(g_hook_mu);
            hook = g_loaded_hook;
          }
          if (hook) hook(p->Name());
        }(provider, std::string(kind)),
        "provider initial");
  }
}

// The sniffer dispatcher behind the tunnel's view of it.
class TunnelSniffer final : public tunnel::SnifferDispatcher {
 public:
  explicit TunnelSniffer(component::sniffer::DispatcherPtr d) : d_(std::move(d)) {}
  bool Enable() const override { return d_->Enable(); }
  Task<bool> TCPSniff(std::shared_ptr<common::net::BufferedConn> conn, constant::Metadata& metadata) override {
    return d_->TCPSniff(std::move(conn), metadata);
  }
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                     constant::PacketSenderPtr sender) override {
    return d_->UDPSniff(packet, std::move(sender));
  }

 private:
  component::sniffer::DispatcherPtr d_;
};

void UpdateSniffer(const tunnel::TunnelPtr& t, const component::sniffer::Config& c) {
  auto [dispatcher, err] = component::sniffer::NewDispatcher(c);
  if (err) log::Warnln("initial sniffer failed, err:{}", err);
  t->UpdateSniffer(dispatcher ? std::make_shared<TunnelSniffer>(std::move(dispatcher)) : nullptr);
  if (c.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

std::mutex g_ui_mu;
std::shared_ptr<component::updater::UIUpdater> g_ui;

}  // namespace

void SetProviderLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_loaded_hook = std::move(hook);
}

void SetListenersOn(bool on) { g_listeners_on.store(on, std::memory_order_release); }
bool ListenersOn() { return g_listeners_on.load(std::memory_order_acquire); }

Result<std::string> ReadConfig(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error::Format("stat {}: no such file or directory", path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Format("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::Format("read {}: {}", path, std::strerror(errno));
  std::string bytes = ss.str();
  if (bytes.empty()) return Error::Format("configuration file {} is empty", path);
  return common::convert::DecryptConfig(bytes);
}

Result<ConfigPtr> ParseWithPath(const std::string& path) {
  auto bytes = ReadConfig(path);
  if (!bytes) return bytes.error();
  return config::Parse(*bytes);
}

ConfigPtr DefaultConfig() {
  config::RawConfig raw = config::DefaultRawConfig();
  auto cfg = config::ParseRawConfig(raw);
  return cfg ? *cfg : std::make_shared<config::Config>();
}

Task<void> ApplyConfig(ConfigPtr cfg) {
  auto& mu = ExecutorMutex();
  const bool locked = co_await mu.Lock();
  if (!locked) co_return;
  const auto& t = tunnel::Default();
  const config::General& g = cfg->General;

  log::SetLevel(g.LogLevel);
  t->OnSuspend();
  component::ca::ResetCertificate();
  if (cfg->TLS.CustomTrustCert) {
    for (const std::string& cert : *cfg->TLS.CustomTrustCert) {
      if (Error err = component::ca::AddCertificate(cert)) log::Warnln("{}\nadd error: {}", cert, err);
    }
  }
  component::resolver::IP4PConversion.store(cfg->Experimental.IP4PEnable, std::memory_order_relaxed);
  UpdateUsers(cfg->Users);
  if (!cfg->Users.empty()) log::Infoln("Authentication of local server updated");
  t->UpdateProxies(tunnel::ProxyTable(cfg->Proxies.begin(), cfg->Proxies.end()),
                   tunnel::ProxyProviderTable(cfg->Providers.begin(), cfg->Providers.end()));
  {
    tunnel::SubRuleTable sub_rules;
    if (cfg->SubRules) {
      for (const auto& [name, list] : *cfg->SubRules) sub_rules[name] = tunnel::RuleList(list.begin(), list.end());
    }
    t->UpdateRules(tunnel::RuleList(cfg->Rules.begin(), cfg->Rules.end()), std::move(sub_rules),
                   tunnel::RuleProviderTable(cfg->RuleProviders.begin(), cfg->RuleProviders.end()));
  }
  UpdateSniffer(t, cfg->Sniffer);
  if (cfg->Hosts) component::resolver::ActiveHosts.Store(component::resolver::Hosts(cfg->Hosts));
  UpdateGeneral(g, true);
  UpdateNTP(cfg->NTP);
  UpdateDNS(cfg->DNS, g.IPv6);
  PatchTunnels(*cfg, t);
  t->OnInnerLoading();
  constant::inner::New(t);
  LoadProviders(cfg->Providers, "proxy");
  component::profile::StoreSelected.store(cfg->Profile.StoreSelected, std::memory_order_relaxed);
  if (cfg->Profile.StoreSelected) {
    if (auto cache = component::profile::cachefile::Cache()) {
      if (auto selected = co_await cache->SelectedMap()) ForceSelect(cfg->Proxies, *selected);
    }
  }
  LoadProviders(cfg->RuleProviders, "rule");
  ReleaseMemory();
  t->OnRunning();
  {
    std::lock_guard lock(Live().mu);
    Live().geo_auto_update = g.GeoAutoUpdate;
    Live().geo_update_interval = g.GeoUpdateInterval;
  }
  auto ui = component::updater::NewUiUpdater(cfg->Controller.ExternalUI, cfg->Controller.ExternalUIURL,
                                              cfg->Controller.ExternalUIName);
  {
    std::lock_guard lock(g_ui_mu);
    g_ui = ui;
  }
  co_await ui->AutoDownloadUI();
  component::resolver::ResetConnection();
  mu.Unlock();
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
  return g;
}

std::function<void()> TemporaryUpdateGeneral(const config::General& g) {
  config::General snapshot = GetGeneral();
  UpdateGeneral(g, false);
  return [snapshot] { UpdateGeneral(snapshot, false); };
}

void Shutdown() {
  StoreFakePool();
  log::Warnln("Ferrox shutting down");
}

std::shared_ptr<component::updater::UIUpdater> CurrentUIUpdater() {
  std::lock_guard lock(g_ui_mu);
  return g_ui;
}

// ---- the control channel's side

Task<Error> Executor::ApplyFile(std::string path) {
  auto parsed = ParseWithPath(path);
  ConfigPtr cfg = parsed ? *parsed : DefaultConfig();
  {
    std::lock_guard lock(mu_);
    current_ = cfg;
  }
  route::ApplyController(*cfg);
  co_await ApplyConfig(cfg);
  co_return parsed ? Error() : parsed.error();
}

void Executor::PatchSelectGroup(const std::map<std::string, std::string>& selected) {
  const tunnel::ProxyTable all = tunnel::Default()->ProxiesWithProviders();
  ForceSelect(config::ProxyMap(all.begin(), all.end()), selected);
}

void Executor::Update(const boost::json::object& params) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  config::Config& cfg = *current_;
  config::General& g = cfg.General;
  auto int_of = [](const boost::json::value& v) { return v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64()); };
  if (auto* v = params.if_contains("mixed-port"); v && !v->is_null()) g.MixedPort = int_of(*v);
  if (auto* v = params.if_contains("sniffing"); v && v->is_bool()) {
    g.Sniffing = v->as_bool();
    tunnel::Default()->SetSniffing(v->as_bool());
  }
  if (auto* v = params.if_contains("find-process-mode"); v && v->is_string()) {
    g.FindProcessMode = tunnel::ParseFindProcessMode(v->as_string()).value();
    tunnel::Default()->SetFindProcessMode(g.FindProcessMode);
  }
  if (auto* v = params.if_contains("tcp-concurrent"); v && v->is_bool()) {
    g.TCPConcurrent = v->as_bool();
    component::dialer::SetTcpConcurrent(g.TCPConcurrent);
  }
  if (auto* v = params.if_contains("interface-name"); v && v->is_string()) {
    g.Interface = std::string(v->as_string());
    component::dialer::GlobalInterfaceName.Store(g.Interface);
  }
  if (auto* v = params.if_contains("unified-delay"); v && v->is_bool()) {
    g.UnifiedDelay = v->as_bool();
    adapter::UnifiedDelay.store(g.UnifiedDelay, std::memory_order_relaxed);
  }
  if (auto* v = params.if_contains("mode"); v && v->is_string()) {
    g.Mode = tunnel::ParseTunnelMode(v->as_string()).value();
    tunnel::Default()->SetMode(g.Mode);
  }
  if (auto* v = params.if_contains("log-level"); v && v->is_string()) {
    g.LogLevel = log::ParseLogLevel(v->as_string()).value();
    log::SetLevel(g.LogLevel);
  }
  if (auto* v = params.if_contains("ipv6"); v && v->is_bool()) {
    g.IPv6 = v->as_bool();
    component::resolver::IPv6Disabled.store(!g.IPv6, std::memory_order_relaxed);
  }
  if (auto* v = params.if_contains("external-controller"); v && v->is_string()) {
    cfg.Controller.ExternalController = std::string(v->as_string());
    route::ApplyController(cfg);
  }
  if (auto* v = params.if_contains("tun"); v && v->is_object()) {
    const auto& tun = v->as_object();
    config::RawTun& opts = g.Tun.Options;
    auto* enable = tun.if_contains("enable");
    opts.Enable = enable && enable->is_bool() && enable->as_bool();
    if (auto* d = tun.if_contains("device"); d && d->is_string()) opts.Device = std::string(d->as_string());
    if (auto* st = tun.if_contains("stack"); st && st->is_string()) (void)UnmarshalText(opts.Stack, st->as_string());
    if (auto* h = tun.if_contains("dns-hijack"); h && h->is_array()) {
      opts.DNSHijack.clear();
      for (const auto& e : h->as_array()) {
        if (e.is_string()) opts.DNSHijack.emplace_back(e.as_string());
      }
    }
    if (auto* r = tun.if_contains("auto-route"); r && r->is_bool()) opts.AutoRoute = r->as_bool();
    if (auto* r = tun.if_contains("route-address"); r && r->is_array()) {
      std::vector<common::net::Prefix> prefixes;
      for (const auto& e : r->as_array()) {
        if (!e.is_string()) continue;
        if (auto p = common::net::Prefix::Parse(std::string_view(e.as_string()))) prefixes.push_back(*p);
      }
      opts.RouteAddress = std::move(prefixes);
    }
  }
}

void Executor::UpdateListeners() {
  ConfigPtr cfg = Current();
  if (!ListenersOn() || !cfg) return;
  ReCreateListeners(*cfg, tunnel::Default());
}

void Executor::StopListeners() {
  CloseListeners();
}

void Executor::Shutdown() { executor::Shutdown(); }

Result<std::string> Executor::RawConfigJSON(std::string_view text) {
  auto raw = config::UnmarshalRawConfig(text);
  if (!raw) return raw.error();
  return config::MarshalRawConfigJSON(*raw);
}

std::vector<std::string> Executor::ProxyNameList() {
  auto names = config::GetProxyNameList();
  return names ? *names : std::vector<std::string>{};
}

ConfigPtr Executor::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace ferrox::hub::executor
