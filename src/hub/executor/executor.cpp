/*
 * Reads, decrypts and parses a configuration and applies it to the running engine. ApplyFile goes
 * from ReadConfig to ApplyConfig, with DefaultConfig standing in on failure, and publishes its
 * choice as current before applying it. ApplyConfig holds one async mutex throughout, so applies
 * do not overlap while they replace the tunnel's tables. Providers load in tasks of their own and
 * report success through a process-wide hook.
 */
#include "hub/executor/executor.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/convert/decrypt.hpp"
#include "common/pool/trim.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/config.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "component/resolver/resolver.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "component/updater/ui.hpp"
#include "config/parse_stages.hpp"
#include "config/raw_config.hpp"
#include "hub/executor/subsystems.hpp"
#include "hub/route/server.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"
#include "constant/inner.hpp"

namespace ferrox::hub::executor {
namespace {

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_loaded_hook;
// Starts false, so UpdateListeners does nothing until SetListenersOn(true).
std::atomic<bool> g_listeners_on{false};

// ApplyConfig suspends while holding this, which a std::mutex would not allow: the coroutine may
// resume on another thread.
common::runtime::AsyncMutex& ExecutorMutex() {
  static common::runtime::AsyncMutex mu;
  return mu;
}

// Spawns one task per provider and returns without waiting. A provider that fails to load is
// logged, skips the hook and leaves the others running.
template <typename Provider>
void LoadProviders(const std::map<std::string, std::shared_ptr<Provider>>& providers, std::string_view kind) {
  for (const auto& [name, provider] : providers) {
    // The lambda captures nothing: its arguments live in the coroutine frame, which outlasts both
    // the loop and the lambda object. For the same reason `kind` is copied from its view into a
    // string.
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
          // Copied under the lock and called outside it, so a hook may itself call
          // SetProviderLoadedHook without deadlock.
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
  // A missing dispatcher is passed on as null, not as a wrapper around null that would crash on
  // its first call.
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
  // Just the missing file is answered here; another stat failure, such as a denied directory, goes
  // on to the open below.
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
  // Should even the built-in record fail to parse, a default-constructed Config is applied
  // instead.
  return cfg ? *cfg : std::make_shared<config::Config>();
}

Task<void> ApplyConfig(ConfigPtr cfg, tunnel::TunnelPtr t) {
  auto& mu = ExecutorMutex();
  const bool locked = co_await mu.Lock();
  // Without the lock nothing is applied. Once it is held, Unlock is called by hand at the end, so
  // an early return added below must unlock first.
  if (!locked) co_return;
  const config::General& g = cfg->General;

  log::SetLevel(g.LogLevel);
  t->OnSuspend();
  // The reset comes before the additions, which would otherwise be wiped. A certificate that
  // cannot be added is logged and the rest still go in.
  component::ca::ResetCertificate();
  if (cfg->TLS.CustomTrustCert) {
    for (const std::string& cert : *cfg->TLS.CustomTrustCert) {
      if (Error err = component::ca::AddCertificate(cert)) log::Warnln("{}\nadd error: {}", cert, err);
    }
  }
  UpdateUsers(cfg->Users);
  if (!cfg->Users.empty()) log::Infoln("Authentication of local server updated");
  t->UpdateProxies(tunnel::ProxyTable(cfg->Proxies.begin(), cfg->Proxies.end()),
                   tunnel::ProxyProviderTable(cfg->Providers.begin(), cfg->Providers.end()));
  {
    // Absent sub-rules still reach UpdateRules, as an empty table.
    tunnel::SubRuleTable sub_rules;
    if (cfg->SubRules) {
      for (const auto& [name, list] : *cfg->SubRules) sub_rules[name] = tunnel::RuleList(list.begin(), list.end());
    }
    t->UpdateRules(tunnel::RuleList(cfg->Rules.begin(), cfg->Rules.end()), std::move(sub_rules),
                   tunnel::RuleProviderTable(cfg->RuleProviders.begin(), cfg->RuleProviders.end()));
  }
  UpdateSniffer(t, cfg->Sniffer);
  UpdateGeneral(g, *t, true);
  UpdateNTP(cfg->NTP, t);
  UpdateDNS(cfg->DNS, cfg->Hosts);
  PatchTunnels(*cfg, t);
  t->OnInnerLoading();
  constant::inner::New(t);
  LoadProviders(cfg->Providers, "proxy");
  // Stored choices are applied once the proxy tables are in place; the providers spawned just
  // above may still be loading, since nothing here waits for them.
  if (cfg->Profile.StoreSelected) {
    if (auto cache = component::profile::cachefile::Cache()) {
      if (auto selected = co_await cache->SelectedMap()) ForceSelect(cfg->Proxies, *selected);
    }
  }
  LoadProviders(cfg->RuleProviders, "rule");
  common::pool::ReleaseFreePages();
  t->OnRunning();
  auto ui = component::updater::NewUiUpdater(cfg->Controller.ExternalUI, cfg->Controller.ExternalUIURL,
                                              cfg->Controller.ExternalUIName);
  {
    // The lock ends before the download is awaited, so CurrentUIUpdater can hand out the new
    // updater meanwhile.
    std::lock_guard lock(g_ui_mu);
    g_ui = ui;
  }
  // Awaited with the executor mutex still held: a slow download delays the next apply, though the
  // tunnel has already been told to run.
  co_await ui->AutoDownloadUI();
  component::resolver::ResetConnection();
  mu.Unlock();
}

void Shutdown() {
  listener::CloseTun();
  StoreFakePool();
  log::Warnln("Ferrox shutting down");
}

// Null until an apply has reached its UI step. The shared pointer keeps an updater alive for its
// caller after a later apply replaces it.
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
  route::ApplyController(*cfg, tunnel_);
  co_await ApplyConfig(cfg, tunnel_);
  // Carries the read or parse error even though the default configuration was applied; failures
  // during the apply itself are not returned.
  co_return parsed ? Error() : parsed.error();
}

void Executor::PatchSelectGroup(const std::map<std::string, std::string>& selected) {
  const tunnel::ProxyTable all = tunnel_->ProxiesWithProviders();
  // ForceSelect takes the configuration's map type, so the tunnel's table is copied into one.
  ForceSelect(config::ProxyMap(all.begin(), all.end()), selected);
}

void Executor::UpdateListeners() {
  ConfigPtr cfg = Current();
  // There is no current configuration before the first ApplyFile.
  if (!ListenersOn() || !cfg) return;
  ReCreateListeners(*cfg, tunnel_);
}

void Executor::StopListeners() {
  // Leaves the listener switch as it is, so a later UpdateListeners can open them again.
  CloseListeners();
}

// The qualification matters: a plain Shutdown() would find this member and recurse.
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
  // The caller gets its own reference, so an ApplyFile that replaces current_ cannot free the
  // configuration in use.
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace ferrox::hub::executor
