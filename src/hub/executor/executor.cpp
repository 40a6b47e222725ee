#include "hub/executor/executor.hpp"

#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/json/object.hpp>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/parser.hpp"
#include "common/json/writer.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "common/yaml/value.hpp"
#include "component/geodata/geodata.hpp"
#include "component/resolver/resolver.hpp"
#include "component/updater/ui.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"
#include "ntp/service.hpp"
#include "rules/parser.hpp"
#include "tunnel/inner.hpp"

namespace ferrox::hub::executor {
namespace {

namespace yaml = common::yaml;

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_loaded_hook;
std::atomic<bool> g_listeners_on{false};
std::mutex g_services_mu;
Services g_services;
common::runtime::AsyncMutex& ExecutorMutex() {
  static common::runtime::AsyncMutex mu;
  return mu;
}

// The live general settings this executor owns (the others are read from their subsystems).
struct LiveGeneral {
  std::mutex mu;
  General g;
};
LiveGeneral& Live() {
  static LiveGeneral live;
  return live;
}

Services GetServices() {
  std::lock_guard lock(g_services_mu);
  return g_services;
}

// ---- the decoder of the keys the executor applies

std::string ScalarText(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::kString: return v.AsString();
    case yaml::Value::Kind::kInt: return std::to_string(v.AsInt());
    case yaml::Value::Kind::kUint: return std::to_string(v.AsUint());
    case yaml::Value::Kind::kBool: return v.AsBool() ? "true" : "false";
    default: return {};
  }
}

Error WrongType(std::string_view key, std::string_view want, const yaml::Value& v) {
  return Error::Format("'{}' expected type '{}', got unconvertible type '{}'", key, want, yaml::KindName(v.kind()));
}

Error ReadString(const yaml::Value& m, std::string_view key, std::string& out) {
  const yaml::Value* v = m.Find(key);
  if (!v || v->IsNull()) return {};
  if (v->IsMap() || v->IsList()) return WrongType(key, "string", *v);
  out = ScalarText(*v);
  return {};
}

Error ReadBool(const yaml::Value& m, std::string_view key, bool& out) {
  const yaml::Value* v = m.Find(key);
  if (!v || v->IsNull()) return {};
  if (v->kind() != yaml::Value::Kind::kBool) return WrongType(key, "bool", *v);
  out = v->AsBool();
  return {};
}

Error ReadInt(const yaml::Value& m, std::string_view key, int64_t& out) {
  const yaml::Value* v = m.Find(key);
  if (!v || v->IsNull()) return {};
  if (v->kind() == yaml::Value::Kind::kInt) out = v->AsInt();
  else if (v->kind() == yaml::Value::Kind::kUint) out = static_cast<int64_t>(v->AsUint());
  else return WrongType(key, "int", *v);
  return {};
}

template <typename T, typename ParseFn>
Error ReadEnum(const yaml::Value& m, std::string_view key, T& out, ParseFn parse) {
  std::string text;
  if (Error e = ReadString(m, key, text)) return e;
  if (!m.Find(key) || m.Find(key)->IsNull()) return {};
  auto r = parse(text);
  if (!r) return r.error();
  out = *r;
  return {};
}

#define FERROX_TRY_ERR(expr)      \
  do {                            \
    if (Error e_ = (expr)) return e_; \
  } while (0)

Result<ConfigPtr> Decode(const yaml::Value& root) {
  auto cfg = DefaultConfig();
  if (root.IsNull()) return cfg;
  if (!root.IsMap()) return Error::New("yaml: unmarshal errors: the configuration is not a mapping");
  General& g = cfg->general;
  FERROX_TRY_ERR(ReadEnum(root, "mode", g.mode, tunnel::ParseTunnelMode));
  FERROX_TRY_ERR(ReadEnum(root, "log-level", g.log_level, log::ParseLogLevel));
  FERROX_TRY_ERR(ReadEnum(root, "find-process-mode", g.find_process_mode, tunnel::ParseFindProcessMode));
  FERROX_TRY_ERR(ReadBool(root, "ipv6", g.ipv6));
  FERROX_TRY_ERR(ReadBool(root, "tcp-concurrent", g.tcp_concurrent));
  FERROX_TRY_ERR(ReadBool(root, "unified-delay", g.unified_delay));
  FERROX_TRY_ERR(ReadString(root, "interface-name", g.interface_name));
  FERROX_TRY_ERR(ReadBool(root, "geodata-mode", g.geodata_mode));
  FERROX_TRY_ERR(ReadString(root, "geodata-loader", g.geodata_loader));
  FERROX_TRY_ERR(ReadString(root, "geosite-matcher", g.geosite_matcher));
  FERROX_TRY_ERR(ReadBool(root, "geo-auto-update", g.geo_auto_update));
  FERROX_TRY_ERR(ReadInt(root, "geo-update-interval", g.geo_update_interval));
  FERROX_TRY_ERR(ReadString(root, "global-client-fingerprint", g.global_client_fingerprint));
  FERROX_TRY_ERR(ReadString(root, "bind-address", g.bind_address));
  FERROX_TRY_ERR(ReadBool(root, "allow-lan", g.allow_lan));
  FERROX_TRY_ERR(ReadInt(root, "port", g.port));
  FERROX_TRY_ERR(ReadInt(root, "socks-port", g.socks_port));
  FERROX_TRY_ERR(ReadInt(root, "redir-port", g.redir_port));
  FERROX_TRY_ERR(ReadInt(root, "tproxy-port", g.tproxy_port));
  FERROX_TRY_ERR(ReadInt(root, "mixed-port", g.mixed_port));
  if (const yaml::Value* geox = root.Find("geox-url"); geox && geox->IsMap()) {
    FERROX_TRY_ERR(ReadString(*geox, "geoip", g.geoip_url));
    FERROX_TRY_ERR(ReadString(*geox, "mmdb", g.mmdb_url));
    FERROX_TRY_ERR(ReadString(*geox, "asn", g.asn_url));
    FERROX_TRY_ERR(ReadString(*geox, "geosite", g.geosite_url));
  }
  Controller& c = cfg->controller;
  FERROX_TRY_ERR(ReadString(root, "external-controller", c.external_controller));
  FERROX_TRY_ERR(ReadString(root, "external-ui", c.external_ui));
  FERROX_TRY_ERR(ReadString(root, "external-ui-url", c.external_ui_url));
  FERROX_TRY_ERR(ReadString(root, "external-ui-name", c.external_ui_name));
  FERROX_TRY_ERR(ReadString(root, "secret", c.secret));
  if (const yaml::Value* ntp = root.Find("ntp"); ntp && ntp->IsMap()) {
    FERROX_TRY_ERR(ReadBool(*ntp, "enable", cfg->ntp.enable));
    FERROX_TRY_ERR(ReadString(*ntp, "server", cfg->ntp.server));
    FERROX_TRY_ERR(ReadInt(*ntp, "port", cfg->ntp.port));
    FERROX_TRY_ERR(ReadInt(*ntp, "interval", cfg->ntp.interval));
    FERROX_TRY_ERR(ReadString(*ntp, "dialer-proxy", cfg->ntp.dialer_proxy));
    FERROX_TRY_ERR(ReadBool(*ntp, "write-to-system", cfg->ntp.write_to_system));
  }
  if (const yaml::Value* dns = root.Find("dns"); dns && dns->IsMap()) {
    FERROX_TRY_ERR(ReadBool(*dns, "enable", cfg->dns_enable));
    FERROX_TRY_ERR(ReadString(*dns, "listen", cfg->dns_listen));
  }
  if (const yaml::Value* profile = root.Find("profile"); profile && profile->IsMap()) {
    FERROX_TRY_ERR(ReadBool(*profile, "store-selected", cfg->store_selected));
  }
  if (const yaml::Value* auth = root.Find("authentication"); auth && auth->IsList()) {
    for (const yaml::Value& entry : auth->AsList()) {
      std::string text = ScalarText(entry);
      auto colon = text.find(':');
      if (colon == std::string::npos) continue;
      cfg->users.emplace_back(text.substr(0, colon), text.substr(colon + 1));
    }
  }
  if (const yaml::Value* rules = root.Find("rules"); rules && rules->IsList()) {
    for (const yaml::Value& r : rules->AsList()) cfg->rules.push_back(ScalarText(r));
  }
  return cfg;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Builds the proxy table of the file: DIRECT, REJECT and the configured proxies.
Result<tunnel::ProxyTable> BuildProxies(const yaml::Value& root, std::vector<std::string>& names) {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  table["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  table["REJECT-DROP"] = adapter::NewProxy(adapter::outbound::NewRejectDrop());
  table["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
  table["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
  names = {"DIRECT", "REJECT"};
  const yaml::Value* proxies = root.IsMap() ? root.Find("proxies") : nullptr;
  if (!proxies || !proxies->IsList()) return table;
  int idx = 0;
  for (const yaml::Value& entry : proxies->AsList()) {
    auto p = adapter::ParseProxy(entry);
    if (!p) return Error::Format("proxy {}: {}", idx, p.error());
    const std::string name = (*p)->Name();
    if (table.count(name)) return Error::Format("proxy {} is the duplicate name", name);
    table[name] = *p;
    names.push_back(name);
    ++idx;
  }
  return table;
}

Result<tunnel::RuleList> BuildRules(const std::vector<std::string>& lines, const tunnel::ProxyTable& proxies) {
  tunnel::RuleList out;
  int idx = 0;
  for (const std::string& line : lines) {
    std::vector<std::string> parts;
    std::string_view rest = line;
    for (;;) {
      auto comma = rest.find(',');
      parts.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    std::string keyword, payload, target;
    std::vector<std::string> params;
    if (parts.size() == 2) {
      keyword = parts[0];
      target = parts[1];
    } else if (parts.size() >= 3) {
      keyword = parts[0];
      payload = parts[1];
      target = parts[2];
      params.assign(parts.begin() + 3, parts.end());
    } else {
      return Error::Format("rules[{}] [{}] error: format invalid", idx, line);
    }
    if (!proxies.count(target)) return Error::Format("rules[{}] [{}] error: proxy [{}] not found", idx, line, target);
    auto rule = rules::ParseRule(keyword, payload, target, params, nullptr);
    if (!rule) return Error::Format("rules[{}] [{}] error: {}", idx, line, rule.error());
    out.push_back(*rule);
    ++idx;
  }
  return out;
}

// What a parse builds beyond the record: the tables it installs when applied.
struct Built {
  tunnel::ProxyTable proxies;
  tunnel::RuleList rules;
};
std::mutex g_built_mu;
std::map<const Config*, std::shared_ptr<Built>> g_built;  // keyed by the configuration that owns them

void ReleaseMemory() { ::malloc_trim(0); }

void ApplyGeneral(const General& g, bool announce) {
  tunnel::Default()->SetMode(g.mode);
  tunnel::Default()->SetFindProcessMode(g.find_process_mode);
  if (announce && g.tcp_concurrent) log::Infoln("Use tcp concurrent");
  adapter::UnifiedDelay.store(g.unified_delay, std::memory_order_relaxed);
  component::geodata::SetGeodataMode(g.geodata_mode);
  component::geodata::SetLoader(g.geodata_loader);
  component::geodata::SetSiteMatcher(g.geosite_matcher);
  component::geodata::SetGeoXUrl({g.geoip_url, g.mmdb_url, g.asn_url, g.geosite_url});
  if (!g.global_client_fingerprint.empty()) {
    log::Warnln(
        "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly on "
        "the proxy instead");
  }
  std::lock_guard lock(Live().mu);
  General& live = Live().g;
  const auto keep_ports = live;
  live = g;
  // Ports and LAN settings are the listener registry's, not the general step's.
  live.port = keep_ports.port;
  live.socks_port = keep_ports.socks_port;
  live.redir_port = keep_ports.redir_port;
  live.tproxy_port = keep_ports.tproxy_port;
  live.mixed_port = keep_ports.mixed_port;
  live.allow_lan = keep_ports.allow_lan;
  live.bind_address = keep_ports.bind_address;
}

std::string NtpAddress(const NtpSection& n) {
  if (n.server.find(':') == std::string::npos) return fmt::format("{}:{}", n.server, n.port);
  return fmt::format("[{}]:{}", n.server, n.port);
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

void SetServices(Services services) {
  std::lock_guard lock(g_services_mu);
  g_services = std::move(services);
}

ConfigPtr DefaultConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->proxy_names = {"DIRECT", "REJECT"};
  return cfg;
}

Result<ConfigPtr> Parse(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return root.error();
  auto cfg = Decode(*root);
  if (!cfg) return cfg.error();
  // The parse sees the new file's general settings and restores the live ones afterwards.
  auto restore = TemporaryUpdateGeneral((*cfg)->general);
  auto built = std::make_shared<Built>();
  auto proxies = BuildProxies(*root, (*cfg)->proxy_names);
  Result<tunnel::RuleList> rules = proxies ? BuildRules((*cfg)->rules, *proxies) : Result<tunnel::RuleList>(proxies.error());
  restore();
  if (!proxies) return proxies.error();
  if (!rules) return rules.error();
  built->proxies = std::move(*proxies);
  built->rules = std::move(*rules);
  std::lock_guard lock(g_built_mu);
  g_built[cfg->get()] = built;
  return cfg;
}

Result<std::string> ReadConfig(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    return Error::Format("stat {}: no such file or directory", path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Format("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  if (bytes.empty()) return Error::Format("configuration file {} is empty", path);
  return bytes;
}

Result<ConfigPtr> ParseWithPath(const std::string& path) {
  auto bytes = ReadConfig(path);
  if (!bytes) return bytes.error();
  return Parse(*bytes);
}

Task<void> ApplyConfig(ConfigPtr cfg) {
  auto& mu = ExecutorMutex();
  if (!co_await mu.Lock()) co_return;
  const Services services = GetServices();
  std::shared_ptr<Built> built;
  {
    std::lock_guard lock(g_built_mu);
    if (auto it = g_built.find(cfg.get()); it != g_built.end()) {
      built = it->second;
      g_built.erase(it);
    }
  }
  if (!built) {
    built = std::make_shared<Built>();
    std::vector<std::string> names;
    built->proxies = BuildProxies(yaml::Value(), names).value();
  }
  const auto& t = tunnel::Default();
  log::SetLevel(cfg->general.log_level);
  t->OnSuspend();
  if (!cfg->users.empty()) log::Infoln("Authentication of local server updated");
  t->UpdateProxies(built->proxies, {});
  t->UpdateRules(built->rules, {}, {});
  log::Infoln("Sniffer is closed");
  ApplyGeneral(cfg->general, true);
  {
    const NtpSection& n = cfg->ntp;
    if (n.enable) ntp::ReCreateNTPService(NtpAddress(n), n.interval, n.dialer_proxy, n.write_to_system);
    else ntp::ReCreateNTPService("", 0, "", false);
  }
  if (services.update_dns) services.update_dns(*cfg);
  t->OnInnerLoading();
  tunnel::inner::New(t);
  // Provider loads run beside the rest of the apply and are not awaited.
  for (const auto& [name, provider] : *t->ProxyProviders()) {
    common::runtime::Spawn(
        [](constant::provider::ProxyProviderPtr p) -> Task<void> {
          const bool compatible = p->VehicleType() == constant::provider::VehicleType::kCompatible;
          if (compatible) log::Infoln("Start initial compatible provider {}", p->Name());
          else log::Infoln("Start initial provider {}", p->Name());
          if (Error err = co_await p->Initial()) {
            log::Warnln("initial proxy provider {} error: {}", p->Name(), err);
            co_return;
          }
          std::function<void(const std::string&)> hook;
          {
            std::lock_guard lock(g_hook_mu);
            hook = g_loaded_hook;
          }
          if (hook) hook(p->Name());
        }(provider),
        "provider initial");
  }
  ReleaseMemory();
  t->OnRunning();
  {
    auto ui = component::updater::NewUiUpdater(cfg->controller.external_ui, cfg->controller.external_ui_url,
                                                cfg->controller.external_ui_name);
    {
      std::lock_guard lock(g_ui_mu);
      g_ui = ui;
    }
    co_await ui->AutoDownloadUI();
  }
  component::resolver::ResetConnection();
  mu.Unlock();
}

General GetGeneral() {
  std::lock_guard lock(Live().mu);
  General g = Live().g;
  g.mode = tunnel::Default()->Mode();
  g.find_process_mode = tunnel::Default()->GetFindProcessMode();
  g.log_level = log::Level();
  g.geodata_mode = component::geodata::GeodataMode();
  g.geodata_loader = component::geodata::LoaderName();
  g.geosite_matcher = component::geodata::SiteMatcherName();
  return g;
}

std::function<void()> TemporaryUpdateGeneral(const General& g) {
  General snapshot = GetGeneral();
  ApplyGeneral(g, false);
  return [snapshot] { ApplyGeneral(snapshot, false); };
}

void Shutdown() { log::Warnln("Ferrox shutting down"); }

// ---- the control channel's side

Task<Error> Executor::ApplyFile(std::string path) {
  auto parsed = ParseWithPath(path);
  ConfigPtr cfg = parsed ? *parsed : DefaultConfig();
  {
    std::lock_guard lock(mu_);
    current_ = cfg;
  }
  co_await ApplyConfig(cfg);
  co_return parsed ? Error() : parsed.error();
}

void Executor::PatchSelectGroup(const std::map<std::string, std::string>& selected) {
  (void)selected;  // groups are not built by this decoder yet: nothing is selectable
}

void Executor::Update(const boost::json::object& params) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  Config& cfg = *current_;
  if (auto* v = params.if_contains("mixed-port"); v && !v->is_null()) {
    cfg.general.mixed_port = v->is_int64() ? v->as_int64() : static_cast<int64_t>(v->as_uint64());
  }
  if (auto* v = params.if_contains("sniffing"); v && v->is_bool()) tunnel::Default()->SetSniffing(v->as_bool());
  if (auto* v = params.if_contains("find-process-mode"); v && v->is_string()) {
    cfg.general.find_process_mode = tunnel::ParseFindProcessMode(v->as_string()).value();
    tunnel::Default()->SetFindProcessMode(cfg.general.find_process_mode);
  }
  if (auto* v = params.if_contains("tcp-concurrent"); v && v->is_bool()) cfg.general.tcp_concurrent = v->as_bool();
  if (auto* v = params.if_contains("interface-name"); v && v->is_string()) {
    cfg.general.interface_name = std::string(v->as_string());
  }
  if (auto* v = params.if_contains("unified-delay"); v && v->is_bool()) {
    cfg.general.unified_delay = v->as_bool();
    adapter::UnifiedDelay.store(v->as_bool(), std::memory_order_relaxed);
  }
  if (auto* v = params.if_contains("mode"); v && v->is_string()) {
    cfg.general.mode = tunnel::ParseTunnelMode(v->as_string()).value();
    tunnel::Default()->SetMode(cfg.general.mode);
  }
  if (auto* v = params.if_contains("log-level"); v && v->is_string()) {
    cfg.general.log_level = log::ParseLogLevel(v->as_string()).value();
    log::SetLevel(cfg.general.log_level);
  }
  if (auto* v = params.if_contains("ipv6"); v && v->is_bool()) cfg.general.ipv6 = v->as_bool();
  if (auto* v = params.if_contains("external-controller"); v && v->is_string()) {
    cfg.controller.external_controller = std::string(v->as_string());
    if (auto s = GetServices(); s.recreate_controller) s.recreate_controller(cfg.controller);
  }
  std::lock_guard live_lock(Live().mu);
  Live().g.tcp_concurrent = cfg.general.tcp_concurrent;
  Live().g.interface_name = cfg.general.interface_name;
  Live().g.unified_delay = cfg.general.unified_delay;
  Live().g.ipv6 = cfg.general.ipv6;
}

void Executor::UpdateListeners() {
  ConfigPtr cfg = Current();
  if (!ListenersOn() || !cfg) return;
  if (auto s = GetServices(); s.update_listeners) s.update_listeners(*cfg, tunnel::Default());
}

void Executor::StopListeners() {
  if (auto s = GetServices(); s.stop_listeners) s.stop_listeners();
}

void Executor::Shutdown() { executor::Shutdown(); }

Result<std::string> Executor::RawConfigJSON(std::string_view text) {
  auto root = yaml::Parse(text);
  if (!root) return root.error();
  auto cfg = Decode(*root);
  if (!cfg) return cfg.error();
  common::json::Writer w;
  root->WriteJSON(w);
  return w.Take();
}

std::vector<std::string> Executor::ProxyNameList() {
  ConfigPtr cfg = Current();
  return cfg ? cfg->proxy_names : std::vector<std::string>{};
}

ConfigPtr Executor::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace ferrox::hub::executor
