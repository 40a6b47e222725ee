/*
 * Hands parts of a parsed configuration over to the DNS state, the listeners, the fixed-target
 * tunnels, the account store and the proxy groups. The DNS part builds a complete new state out of
 * the configuration and what the old state still holds, publishes it, and then re-creates the
 * server. The listener part sets the shared access and bind settings before it re-creates the
 * listener of each protocol. The remaining functions mostly translate configuration records into
 * the form the called subsystem takes.
 */
#include "hub/executor/subsystems.hpp"

#include <memory>

#include "adapter/inbound/auth.hpp"
#include "adapter/outboundgroup/group_base.hpp"
#include "component/auth/authenticator.hpp"
#include "component/fakeip/pool.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/enhancer.hpp"
#include "dns/middleware.hpp"
#include "dns/resolver.hpp"
#include "dns/server.hpp"
#include "hub/executor/executor.hpp"
#include "hub/hub.hpp"
#include "listener/auth/auth.hpp"
#include "listener/config/fixed_target.hpp"
#include "listener/registry.hpp"

namespace ferrox::hub::executor {

// The new state is filled in privately and published by a single call on either path, so resolver,
// enhancer and hosts change over together.
void UpdateDNS(const config::DNS& c, std::shared_ptr<const component::resolver::HostsTrie> hosts) {
  namespace resolver = component::resolver;
  // Holding this pointer keeps the old state alive while its hosts and enhancer are read further
  // down, even after the new state is published.
  const resolver::DnsStatePtr old = resolver::CurrentDns();
  auto next = std::make_shared<resolver::DnsState>();
  // A configuration without a hosts table keeps the one in force; with DNS off the system file
  // switch stays as it was.
  if (!hosts) hosts = old->hosts.Trie();
  next->hosts = resolver::Hosts(std::move(hosts), c.Enable ? c.UseSystemHosts : old->hosts.SystemFile());
  // With DNS off the published state carries the hosts only: resolver, enhancer and service keep
  // the defaults of a fresh `DnsState`.
  if (!c.Enable) {
    resolver::PublishDns(std::move(next));
    dns::ReCreateServer("", nullptr);
    return;
  }
  const bool ipv6 = c.Resolver.IPv6;
  auto resolvers = dns::NewResolver(c.Resolver);

  // Stays null when the configuration has no skipper, and is passed to the enhancer like that.
  std::shared_ptr<const component::fakeip::Skipper> skipper;
  if (c.FakeIPSkipper) {
    auto s = std::make_shared<component::fakeip::Skipper>();
    s->Rules = c.FakeIPSkipper->Rules;
    // Rebuilt from iterators because a vector of pointers to mutable matchers does not convert to
    // a vector of pointers to const ones; the matchers themselves are shared, not copied.
    s->Host = std::vector<std::shared_ptr<const constant::DomainMatcher>>(c.FakeIPSkipper->Host.begin(),
                                                                           c.FakeIPSkipper->Host.end());
    // The cast goes by number, so a mode inserted into only one of the two enumerations would
    // silently select another mode here.
    s->Mode = static_cast<component::fakeip::FilterMode>(static_cast<int>(c.FakeIPSkipper->Mode));
    skipper = s;
  }
  // Both enumerations follow the same numbering (normal, fake-ip, redir-host/mapping, hosts).
  auto enhancer = dns::NewEnhancer(ipv6, static_cast<dns::DNSMode>(static_cast<int>(c.EnhancedMode)), c.FakeIPPool, c.FakeIPPool6, skipper,
                                   static_cast<int>(c.FakeIPTTL), c.UseHosts);
  // A genuine capability query: the state holds the resolver's interface, and only an enhancer of
  // this DNS subsystem has fake-address and mapping state to hand over.
  if (auto prev = std::dynamic_pointer_cast<dns::ResolverEnhancer>(old->enhancer)) enhancer->PatchFrom(*prev);
  auto service = std::make_shared<dns::Service>(dns::newHandler(resolvers, enhancer));
  // The dedicated resolver is used when it exists and its `Invalid()` returns true; otherwise
  // proxy server names go through the main resolver. The direct lookup below follows the same
  // rule.
  const bool has_proxy = resolvers->ProxyResolver && resolvers->ProxyResolver->Invalid();
  next->proxy_server_lookup = has_proxy ? std::shared_ptr<resolver::Resolver>(resolvers->ProxyResolver)
                                        : std::shared_ptr<resolver::Resolver>(resolvers);
  const bool has_direct = resolvers->DirectResolver && resolvers->DirectResolver->Invalid();
  next->direct_lookup = has_direct ? std::shared_ptr<resolver::Resolver>(resolvers->DirectResolver)
                                   : std::shared_ptr<resolver::Resolver>(resolvers);
  // The moves must stay below the handler and both lookups, which copy these pointers; moved
  // earlier, they would be read as null.
  next->resolver = std::move(resolvers);
  next->enhancer = std::move(enhancer);
  next->service = service;
  // Published before the server is re-created, so the new state is already in force when the
  // server starts with its service.
  resolver::PublishDns(std::move(next));
  dns::ReCreateServer(c.Listen, std::move(service));
}

void ReCreateListeners(const config::Config& cfg, const tunnel::TunnelPtr& t) {
  listener::PatchInboundListeners(std::map<std::string, constant::InboundListenerPtr>(cfg.Listeners.begin(),
                                                                                      cfg.Listeners.end()),
                                  t, true);
  // These settings go in ahead of the re-create calls, so the listeners made below find the new
  // values in place.
  const config::General& g = cfg.General;
  listener::SetAllowLan(g.AllowLan);
  // An unset list is passed on as an empty one, so the setter runs on every apply, whether or not
  // the configuration has the key.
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
  listener::ReCreateVmess(g.VmessConfig, t);
  listener::ReCreateTuic(TuicServerOf(g.TuicServer), t);
  listener::ReCreateTun(g.Tun, t);
}

// The list is handed over even when it is empty, so a configuration without tunnels still reaches
// the listener side.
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

void CloseListeners() { listener::StopListener(); }

void StoreFakePool() {
  // The enhancer pointer is copied out of a temporary state pointer, and the copy keeps it alive
  // during the call. With DNS off there is no enhancer and nothing is stored.
  if (auto enhancer = component::resolver::CurrentDns()->enhancer) enhancer->StoreFakePoolState();
}

// Walks the proxies rather than the stored choices, so a choice for a group that no longer exists
// is never looked at. A proxy of a matching name that is not selectable yields null and is passed
// over.
void ForceSelect(const config::ProxyMap& proxies, const std::map<std::string, std::string>& selected) {
  for (const auto& [name, proxy] : proxies) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto sel = FindSelectable(proxy)) sel->ForceSet(it->second);
  }
}

}  // namespace ferrox::hub::executor
