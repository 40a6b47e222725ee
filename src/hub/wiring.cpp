#include "hub/wiring.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/auth.hpp"
#include "adapter/outboundgroup/group_base.hpp"
#include "adapter/outboundgroup/parser.hpp"
#include "adapter/outboundgroup/selector.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/provider/provider_parser.hpp"
#include "component/auth/authenticator.hpp"
#include "component/fakeip/pool.hpp"
#include "component/resolver/resolver.hpp"
#include "config/builders.hpp"
#include "dns/enhancer.hpp"
#include "dns/middleware.hpp"
#include "dns/resolver.hpp"
#include "dns/server.hpp"
#include "hub/executor/executor.hpp"
#include "hub/hub.hpp"
#include "hub/route/server.hpp"
#include "listener/auth/auth.hpp"
#include "listener/config/tunnel.hpp"
#include "listener/listener.hpp"
#include "log/log.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

std::vector<dns::NameServer> Servers(const std::vector<config::NameServer>& in) {
  std::vector<dns::NameServer> out;
  for (const auto& s : in) {
    dns::NameServer n;
    n.Net = s.Net;
    n.Addr = s.Addr;
    n.ProxyName = s.ProxyName;
    n.Params = s.Params;
    n.PreferH3 = s.PreferH3;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<dns::Policy> Policies(const std::vector<config::Policy>& in) {
  std::vector<dns::Policy> out;
  for (const auto& p : in) out.push_back(dns::Policy{p.Domain, p.Matcher, Servers(p.NameServers)});
  return out;
}

void UpdateDNS(const config::DNS& c, bool general_ipv6) {
  namespace slot = component::resolver;
  if (!c.Enable) {
    slot::ActiveResolver.Store(nullptr);
    slot::ActiveEnhancer.Store(nullptr);
    slot::ActiveDnsService.Store(nullptr);
    slot::ProxyServerLookupResolver.Store(nullptr);
    slot::DirectLookupResolver.Store(nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  const bool ipv6 = general_ipv6 && c.IPv6;
  dns::Config rc;
  rc.Main = Servers(c.NameServer);
  rc.Fallback = Servers(c.Fallback);
  rc.Default = Servers(c.DefaultNameserver);
  rc.ProxyServer = Servers(c.ProxyServerNameserver);
  rc.DirectServer = Servers(c.DirectNameServer);
  rc.DirectFollowPolicy = c.DirectFollowPolicy;
  rc.IPv6 = ipv6;
  rc.IPv6Timeout = static_cast<uint32_t>(c.IPv6Timeout);
  rc.FallbackIPFilter = c.FallbackIPFilter;
  rc.FallbackDomainFilter = c.FallbackDomainFilter;
  rc.Policy = Policies(c.NameServerPolicy);
  rc.ProxyServerPolicy = Policies(c.ProxyServerPolicy);
  rc.CacheAlgorithm = c.CacheAlgorithm;
  rc.CacheSize = c.CacheMaxSize;
  auto resolvers = dns::NewResolver(rc);

  std::shared_ptr<const component::fakeip::Skipper> skipper;
  if (c.FakeIPSkipper) {
    auto s = std::make_shared<component::fakeip::Skipper>();
    s->Rules = c.FakeIPSkipper->Rules;
    s->Host = std::vector<std::shared_ptr<const constant::DomainMatcher>>(c.FakeIPSkipper->Host.begin(),
                                                                           c.FakeIPSkipper->Host.end());
    s->Mode = static_cast<component::fakeip::FilterMode>(static_cast<int>(c.FakeIPSkipper->Mode));
    skipper = s;
  }
  // Both enumerations follow the same numbering (normal, fake-ip, redir-host/mapping, hosts).
  auto enhancer = dns::NewEnhancer(ipv6, static_cast<dns::DNSMode>(static_cast<int>(c.EnhancedMode)), c.FakeIPPool, c.FakeIPPool6, skipper,
                                   static_cast<int>(c.FakeIPTTL), c.UseHosts);
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(slot::ActiveEnhancer.Load())) {
    enhancer->PatchFrom(*old);
  }
  auto service = std::make_shared<dns::Service>(dns::newHandler(resolvers, enhancer));
  slot::ActiveResolver.Store(resolvers);
  slot::ActiveEnhancer.Store(enhancer);
  slot::ActiveDnsService.Store(service);
  slot::UseSystemHostsFile.store(c.UseSystemHosts, std::memory_order_relaxed);
  const bool has_proxy = resolvers->ProxyResolver && resolvers->ProxyResolver->Invalid();
  slot::ProxyServerLookupResolver.Store(has_proxy ? std::shared_ptr<component::resolver::Resolver>(resolvers->ProxyResolver)
                                                  : std::shared_ptr<component::resolver::Resolver>(resolvers));
  const bool has_direct = resolvers->DirectResolver && resolvers->DirectResolver->Invalid();
  slot::DirectLookupResolver.Store(has_direct ? std::shared_ptr<component::resolver::Resolver>(resolvers->DirectResolver)
                                              : std::shared_ptr<component::resolver::Resolver>(resolvers));
  dns::ReCreateServer(c.Listen, service);
}

void UpdateListeners(const config::Config& cfg, const tunnel::TunnelPtr& t) {
  listener::PatchInboundListeners(std::map<std::string, constant::InboundListenerPtr>(cfg.Listeners.begin(),
                                                                                      cfg.Listeners.end()),
                                  t, true);
  const config::General& g = cfg.General;
  listener::SetAllowLan(g.AllowLan);
  adapter::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes.value_or(std::vector<common::net::Prefix>{}));
  adapter::inbound::SetAllowedIPs(g.LanAllowedIPs);
  adapter::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs.value_or(std::vector<common::net::Prefix>{}));
  listener::SetBindAddress(g.BindAddress);
  listener::ReCreateHTTP(static_cast<int>(g.Port), t);
  listener::ReCreateSocks(static_cast<int>(g.SocksPort), t);
  listener::ReCreateRedir(static_cast<int>(g.RedirPort), t);
  listener::ReCreateTProxy(static_cast<int>(g.TProxyPort), t);
  listener::ReCreateMixed(static_cast<int>(g.MixedPort), t);
  listener::ReCreateShadowSocks(g.ShadowSocksConfig, t);
}

void PatchTunnels(const config::Config& cfg, const tunnel::TunnelPtr& t) {
  std::vector<listener::config::Tunnel> tunnels;
  for (const auto& raw : cfg.Tunnels) tunnels.push_back({raw.Network, raw.Address, raw.Target, raw.Proxy});
  listener::PatchTunnel(tunnels, t);
}

void UpdateUsers(const std::vector<config::AuthUser>& users) {
  std::vector<component::auth::AuthUser> list;
  for (const auto& u : users) list.push_back({u.User, u.Pass});
  listener::auth::DefaultAuthStore()->SetAuthenticator(component::auth::NewAuthenticator(list));
}

// The groups' selectable side.
class SelectableGroup final : public Selectable {
 public:
  explicit SelectableGroup(std::shared_ptr<constant::ProxyAdapter> adapter, adapter::outboundgroup::SelectAble* sel)
      : adapter_(std::move(adapter)), sel_(sel) {}
  Task<Error> Set(std::string name) override { return sel_->Set(std::move(name)); }
  void ForceSet(std::string name) override { sel_->ForceSet(std::move(name)); }

 private:
  std::shared_ptr<constant::ProxyAdapter> adapter_;  // keeps sel_ alive
  adapter::outboundgroup::SelectAble* sel_;
};

std::shared_ptr<Selectable> LookupSelectable(const constant::ProxyPtr& proxy) {
  if (!proxy) return nullptr;
  auto adapter = proxy->Adapter();
  auto* sel = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get());
  if (!sel) return nullptr;
  return std::make_shared<SelectableGroup>(adapter, sel);
}

void ForceSelect(const config::ProxyMap& proxies, const std::map<std::string, std::string>& selected) {
  for (const auto& [name, proxy] : proxies) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto sel = LookupSelectable(proxy)) sel->ForceSet(it->second);
  }
}

}  // namespace

void InstallEngineWiring() {
  config::Builders b = config::CurrentBuilders();
  b.ProxyGroup = [](const config::Value& mapping, const config::ProxyMap& proxies, const config::ProviderMap& providers,
                    const std::vector<std::string>& proxy_names,
                    const std::vector<std::string>& provider_names) -> Result<constant::ProxyAdapterPtr> {
    adapter::outboundgroup::ProviderTable table(providers.begin(), providers.end());
    return adapter::outboundgroup::ParseProxyGroup(mapping, adapter::outboundgroup::ProxyTable(proxies.begin(), proxies.end()),
                                                   table, proxy_names, provider_names);
  };
  b.ProxyProvider = [](const std::string& name,
                       const config::Value& mapping) -> Result<constant::provider::ProxyProviderPtr> {
    auto p = adapter::provider::ParseProxyProvider(name, mapping);
    if (!p) return p.error();
    return constant::provider::ProxyProviderPtr(*p);
  };
  b.DefaultProvider = [](const std::vector<constant::ProxyPtr>& proxies) -> constant::provider::ProxyProviderPtr {
    auto hc = adapter::provider::NewHealthCheck(proxies, "", 5000, 0, true, {});
    auto p = adapter::provider::NewCompatibleProvider("default", proxies, hc);
    return p ? constant::provider::ProxyProviderPtr(*p) : nullptr;
  };
  b.GlobalSelector =
      [](const constant::provider::ProxyProviderPtr& provider) -> Result<constant::ProxyAdapterPtr> {
    adapter::outboundgroup::GroupCommonOption opt;
    opt.Name = "GLOBAL";
    opt.Type = "select";
    auto sel = adapter::outboundgroup::NewSelector(opt, {provider});
    if (!sel) return sel.error();
    return constant::ProxyAdapterPtr(*sel);
  };
  b.RuleProvider = [](const std::string& name, const config::Value& mapping,
                      const rules::ParseRuleFunc& parse_rule) -> Result<constant::provider::RuleProviderPtr> {
    return rules::provider::ParseRuleProvider(name, mapping, parse_rule);
  };
  b.PrepareRuleProviders = [] { rules::provider::SetTunnel(tunnel::Default().get()); };
  b.Listener = [](const config::Value& mapping) { return listener::ParseListener(mapping); };
  b.TemporaryUpdateGeneral = executor::TemporaryUpdateGeneral;
  config::InstallBuilders(std::move(b));

  executor::Services s;
  s.update_listeners = UpdateListeners;
  s.stop_listeners = [] { listener::StopListener(); };
  s.patch_tunnels = PatchTunnels;
  s.update_dns = UpdateDNS;
  s.update_users = UpdateUsers;
  s.force_select = ForceSelect;
  s.recreate_controller = route::ApplyController;
  s.store_fake_pool = [] {
    if (auto enhancer = component::resolver::ActiveEnhancer.Load()) enhancer->StoreFakePoolState();
  };
  executor::SetServices(std::move(s));
  SetSelectableLookup(LookupSelectable);
}

}  // namespace ferrox::hub
