// The stage sequence of the configuration parse and the stages that belong to no section of their
// own: general settings, controller, listeners, rule providers, sub-rules, rules, hosts, tunnels.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "component/geodata/geodata.hpp"
#include "component/iface/iface.hpp"
#include "component/resolver/env_bool.hpp"
#include "config/builders.hpp"
#include "config/parse_stages.hpp"
#include "constant/path.hpp"
#include "constant/settings.hpp"
#include "common/utils/slice.hpp"
#include "common/utils/uuid.hpp"
#include "log/log.hpp"
#include "rules/parser.hpp"
#include "rules/wrapper.hpp"

namespace ferrox::config {

using component::resolver::HostsTrie;
using component::resolver::HostValue;

// Turns a raw configuration into the finished Config, stage by stage, and a stage that fails ends
// the parse with its error. ParseRawConfig fixes the order: general settings come first because
// they can be applied temporarily while later stages run, then outbounds, listeners, rule
// providers, sub-rules, rules, hosts, DNS and the remaining sections. That order follows the
// lookups, as rules check their targets against the outbound table and sub-rules, and their rule
// sets against the providers. Listeners and rule providers are made by builders from
// CurrentBuilders, and a missing builder is an error only when there is an entry to build.
General ParseGeneral(const RawConfig& raw) {
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.AllowLan = raw.AllowLan;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.BindAddress = raw.BindAddress;
  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.FindProcessMode = raw.FindProcessMode;
  constant::Settings& s = g.Settings;
  s.ipv6 = raw.IPv6;
  s.ip4p_conversion = raw.Experimental.IP4PEnable;
  s.tcp_concurrent = raw.TCPConcurrent;
  s.interface_name = raw.Interface;
  s.routing_mark = static_cast<int32_t>(raw.RoutingMark);
  s.inbound_tfo = raw.InboundTfo;
  s.inbound_mptcp = raw.InboundMPTCP;
  s.keep_alive_idle = std::chrono::seconds(raw.KeepAliveIdle);
  s.keep_alive_interval = std::chrono::seconds(raw.KeepAliveInterval);
  s.disable_keep_alive = raw.DisableKeepAlive;
  s.unified_delay = raw.UnifiedDelay;
  s.geodata_mode = raw.GeodataMode;
  s.geodata_loader = component::geodata::NormalLoaderName(raw.GeodataLoader);
  s.geosite_matcher = component::geodata::NormalSiteMatcherName(raw.GeositeMatcher);
  // Filled by position, so the order here must match the member order of geox_url. Two swapped
  // strings could still compile and would mix up the download sources.
  s.geox_url = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  s.geo_auto_update = raw.GeoAutoUpdate;
  s.geo_update_interval = raw.GeoUpdateInterval;
  s.global_ua = raw.GlobalUA;
  s.etag_support = raw.ETagSupport;
  s.global_client_fingerprint = raw.GlobalClientFingerprint;
  s.store_selected = raw.Profile.StoreSelected;
  return g;
}

namespace {

// A relative path that stays inside its directory: no root, no ".." that climbs above the start.
bool IsLocalPath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  // Depth counts directories below the start and may never drop below zero. "a/../b" goes 1, 0, 1
  // and passes, while "a/../../b" goes 1, 0, -1 and is refused at the second "..", even though a
  // later part would descend again.
  int depth = 0;
  for (std::string_view part : Split(p, '/')) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

}  // namespace

// Validates the UI path and the UI name before anything is copied. Both are optional, so an empty
// value skips its check.
Result<Controller> ParseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !constant::path().IsSafePath(raw.ExternalUI)) {
    return constant::path().ErrNotSafePath(raw.ExternalUI);
  }
  // The name is judged as text alone, without touching the file system, and must be relative.
  if (!raw.ExternalUIName.empty() && !IsLocalPath(raw.ExternalUIName)) {
    return Error::Format("external UI name is not local: {}", raw.ExternalUIName);
  }
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.Secret = raw.Secret;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Cors = {raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork};
  return c;
}

// An absent list gives an empty map. Otherwise each entry is built in file order, and the first
// failure stops the stage with the zero-based index of the entry in the message.
Result<ListenerMap> ParseListeners(const RawConfig& raw) {
  ListenerMap out;
  if (!raw.Listeners) return out;
  auto parse = CurrentBuilders().Listener;
  for (size_t i = 0; i < raw.Listeners->size(); ++i) {
    // A builder that is not installed yields the same kind of result as a failed build, so both
    // cases leave through the one error path below.
    Result<constant::InboundListenerPtr> l =
        parse ? parse((*raw.Listeners)[i]) : Result<constant::InboundListenerPtr>(Error::New(std::string(kNotInstalled)));
    if (!l) return Error::WrapText(fmt::format("proxy listener {}: {}", i, l.error().Message()), l.error());
    std::string name = (*l)->Name();
    // The name comes from the built listener, so duplicates can be found only now. Without this
    // test emplace would keep the first listener and silently drop the second.
    if (out.contains(name)) return Error::Format("listener {} is the duplicate name", name);
    out.emplace(std::move(name), std::move(*l));
  }
  return out;
}

Result<RuleProviderMap> ParseRuleProviders(const RawConfig& raw) {
  RuleProviderMap out;
  Builders b = CurrentBuilders();
  if (!raw.RuleProvider) return out;
  static const rules::ParseRuleFunc kParseRule = rules::ParseRule;
  for (const auto& [name, mapping] : *raw.RuleProvider) {
    // Tested inside the loop, so an empty provider section parses even when no builder is
    // installed.
    if (!b.RuleProvider) return Error::Format("parse rule provider {} error: {}", name, kNotInstalled);
    out.emplace(name, TRY(b.RuleProvider(name, mapping, kParseRule)));
  }
  return out;
}

// Serves the main rule list and each sub-rule list. The label opens every error and also selects
// the wrapping below: for the second line of sub-rule "a" the message starts with
// "sub-rules[a][1]". Rule order is kept, and the first bad line fails the whole list.
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyMap& proxies,
                                                  const RuleProviderMap& providers, const SubRuleMapPtr& sub_rules,
                                                  std::string_view label) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  const bool wrap = label == "rules";
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    rules::RulePayload p = rules::ParseRulePayload(line, true);
    if (p.target.empty()) return Error::Format("{}[{}] [{}] error: format invalid", label, i, line);
    if (!proxies.contains(p.target)) {
      // Only SUB-RULE may name a target outside the outbound table. It is then looked up among the
      // sub-rules, and a null map counts as not found.
      if (p.keyword != "SUB-RULE") {
        return Error::Format("{}[{}] [{}] error: proxy [{}] not found", label, i, line, p.target);
      }
      if (!sub_rules || !sub_rules->contains(p.target)) {
        return Error::Format("{}[{}] [{}] error: sub-rule [{}] not found", label, i, line, p.target);
      }
    }
    auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, sub_rules);
    if (!rule) return Error::Format("{}[{}] [{}] error: {}", label, i, line, rule.error().Message());
    // The built rule reports which rule sets it uses, so the providers must have been parsed
    // before any rule list.
    for (const std::string& provider : (*rule)->ProviderNames()) {
      if (!providers.contains(provider)) {
        return Error::Format("{}[{}] [{}] error: rule set [{}] not found", label, i, line, provider);
      }
    }
    // Only the main list is wrapped in RuleWrapper; sub-rule lists hold the bare rules.
    if (wrap) out.push_back(std::make_shared<rules::RuleWrapper>(std::move(*rule)));
    else out.push_back(std::move(*rule));
  }
  return out;
}

// Works in three passes: create all names, parse the lists, then look for cycles. The result is
// never null on success, since an absent section gives an empty map.
Result<SubRuleMapPtr> ParseSubRules(const RawConfig& raw, const ProxyMap& proxies, const RuleProviderMap& providers) {
  auto sub_rules = std::make_shared<rules::SubRuleMap>();
  if (!raw.SubRules) return sub_rules;
  // Every name exists before any list is parsed, so sub-rules may refer to each other.
  for (const auto& [name, lines] : *raw.SubRules) (*sub_rules)[name];
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    (*sub_rules)[name] = TRY(ParseRules(lines, proxies, providers, sub_rules, fmt::format("sub-rules[{}]", name)));
  }
  // This has to wait until every list is filled, because a reference from a list not yet parsed
  // would go unseen. Each name starts with an empty chain.
  for (const auto& [name, lines] : *raw.SubRules) TRY_VOID(VerifySubRuleCircularReferences(name, *sub_rules, {}));
  return sub_rules;
}

// Walks depth first through the SUB-RULE targets. The chain is passed by value, so each branch
// sees only the names on its own path, and two sub-rules may both lead to a third without being
// taken for a cycle.
Status VerifySubRuleCircularReferences(const std::string& name, const rules::SubRuleMap& sub_rules,
                                       std::vector<std::string> chain) {
  chain.push_back(name);
  auto it = sub_rules.find(name);
  // Only the first call can end here, because the recursion below checks that a target exists
  // before following it.
  if (it == sub_rules.end()) return {};
  for (size_t i = 0; i < it->second.size(); ++i) {
    const constant::RulePtr& rule = it->second[i];
    if (rule->RuleType() != constant::RuleType::kSubRules) continue;
    std::string target = rule->Adapter();
    if (!sub_rules.contains(target)) return Error::Format("sub-rule[{}:{}] error: [{}] not found", i, name, target);
    // With a leading to b and b back to a, the chain is [a, b] when target a turns up, and the
    // error shows a->b->a.
    if (std::find(chain.begin(), chain.end(), target) != chain.end()) {
      std::string path;
      for (const std::string& c : chain) path += c + "->";
      return Error::Format("sub-rule error: circular references [{}{}]", path, target);
    }
    TRY_VOID(VerifySubRuleCircularReferences(target, sub_rules, chain));
  }
  return {};
}

namespace {

// Renders a hosts value for an error message. Lists are handled recursively, so a list of "a" and
// "b" becomes "[a b]", and null becomes an empty string.
std::string ValueText(const Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsList()) {
    std::vector<std::string> items;
    for (const Value& e : v.AsList()) items.push_back(ValueText(e));
    return fmt::format("[{}]", fmt::join(items, " "));
  }
  if (v.kind() == Value::Kind::kNull) return "";
  return common::yaml::KeyText(v);
}

// The machine's addresses that a LAN client could reach: neither loopback nor link-local.
Result<std::vector<std::string>> LanAddresses() {
  auto table = TRY(component::iface::Interfaces());
  std::vector<std::string> out;
  for (const auto& [name, itf] : *table) {
    for (const Prefix& p : itf->Addresses) {
      const IPAddr& ip = p.Addr();
      if (ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
      // Only the address is kept, without its prefix length, because a host entry maps to plain
      // addresses.
      out.push_back(ip.String());
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<const HostsTrie>> ParseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<HostsTrie>();
  // The Error converts to true when the insert failed, so this branch is the failure path. It is
  // only logged, whereas a bad value from the configuration ends the stage.
  if (Error err = tree->Insert("localhost", HostValue{false, {IPAddr::Parse("127.0.0.1").value()}, {}})) {
    log::Errorln("insert localhost to host error: {}", err.Message());
  }
  for (const auto& [key, value] : raw.Hosts) {
    std::vector<std::string> items = TRY(common::utils::ToStringSlice(value));
    // The word is special only when it stands alone; in a longer list it is not expanded. If the
    // interfaces cannot be read, the failure is logged and the text goes on unchanged as an
    // ordinary item.
    if (items.size() == 1 && items[0] == "lan") {
      if (auto lan = LanAddresses()) items = std::move(*lan);
      else log::Errorln("insert lan to host error: {}", lan.error().Message());
    }
    auto host = component::resolver::NewHostValue(items);
    if (!host) return Error::Format("{} is not a valid value", ValueText(value));
    if (host->IsDomain) {
      // Follow the alias chain; one that returns to this key, or loops elsewhere, is refused.
      if (host->Domain == key) return Error::Format("{}, there is a cycle in domain name mapping", key);
      std::set<std::string> seen;
      // The tree holds only the entries inserted so far, so a cycle is caught by the entry that
      // closes it. If a maps to b and then b maps to a, the search for a finds an alias to b,
      // which equals the key, and the second entry is refused.
      const auto* node = tree->Search(host->Domain);
      while (node != nullptr && node->Data().IsDomain) {
        const std::string& next = node->Data().Domain;
        // Remembering each alias passed guarantees that the walk ends, even on a loop that never
        // touches this key.
        if (next == key || !seen.insert(next).second) {
          return Error::Format("{}, there is a cycle in domain name mapping", key);
        }
        node = tree->Search(next);
      }
    }
    (void)tree->Insert(key, std::move(*host));  // keys the trie refuses are skipped
  }
  // Done once, after the last insert, and before the tree is handed out as const.
  tree->Optimize();
  return std::shared_ptr<const HostsTrie>(std::move(tree));
}

bool VerifyIP6() {
  if (component::resolver::EnvBool("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto table = component::iface::Interfaces();
  // When the interfaces cannot be listed the answer is true, so a failed query does not switch
  // IPv6 off.
  if (!table) return true;
  for (const auto& [name, itf] : **table) {
    for (const Prefix& p : itf->Addresses) {
      if (p.Addr().Unmap().Is6() && p.Addr().Unmap().IsGlobalUnicast()) return true;
    }
  }
  return false;
}

namespace {

Status ParseTunnels(const RawConfig& raw, const ProxyMap& proxies, std::vector<RawTunnel>& out) {
  if (!raw.Tunnels) return {};
  out = *raw.Tunnels;
  for (const RawTunnel& t : out) {
    // A tunnel may leave its proxy empty; a name that is given must be in the outbound table,
    // groups included.
    if (!t.Proxy.empty() && !proxies.contains(t.Proxy)) return Error::Format("tunnel proxy {} not found", t.Proxy);
  }
  return {};
}

// Version 5 users are keyed by UUID; a key that is not one would otherwise stand for the zero
// UUID, and every such user would log in as the same one.
Status CheckTuicUsers(const RawTuicServer& tuic) {
  if (!tuic.Users) return {};
  for (const auto& [user, password] : *tuic.Users) {
    if (!common::utils::UUID::Parse(user)) return Error::Format("tuic-server users: {} is not a UUID", user);
  }
  return {};
}

// Runs the restore action of the temporary general settings when the parse returns.
class RestoreGuard {
 public:
  explicit RestoreGuard(std::function<void()> restore) : restore_(std::move(restore)) {}
  // Copying is disabled because a second guard would run the same restore action again.
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;
  ~RestoreGuard() {
    // The action is empty when no temporary update is installed. Calling an empty std::function
    // throws, and a throw from a destructor would end the process.
    if (restore_) restore_();
  }

 private:
  std::function<void()> restore_;
};

}  // namespace

// Takes the raw configuration by mutable reference because the IPv6 step below edits it. The
// Config is returned only when every stage has succeeded.
Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw) {
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  auto cfg = std::make_shared<Config>();

  cfg->General = ParseGeneral(raw);
  Builders b = CurrentBuilders();
  // The guard must be a named local. As an unnamed temporary it would undo the settings at the end
  // of this statement, before the stages that run under them. It also covers the early returns
  // made by TRY.
  RestoreGuard restore(b.TemporaryUpdateGeneral ? b.TemporaryUpdateGeneral(cfg->General) : std::function<void()>());

  cfg->Controller = TRY(ParseController(raw));
  cfg->Experimental = {raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN, raw.Experimental.IP4PEnable};
  cfg->IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass, raw.IPTables.DnsRedirect};
  cfg->NTP = {raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  cfg->Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg->TLS = {raw.TLS.Certificate, raw.TLS.PrivateKey,  raw.TLS.ClientAuthType,
              raw.TLS.ClientAuthCert, raw.TLS.EchKey, raw.TLS.CustomTrustCert};

  ProxiesResult proxies = TRY(ParseProxies(raw));
  cfg->Proxies = std::move(proxies.proxies);
  cfg->Providers = std::move(proxies.providers);

  cfg->Listeners = TRY(ParseListeners(raw));

  // These lines print the settings in force at this moment, not the values stored in the new
  // Config.
  log::Infoln("Geodata Loader mode: {}", constant::CurrentSettings()->geodata_loader);
  log::Infoln("Geosite Matcher implementation: {}", constant::CurrentSettings()->geosite_matcher);

  cfg->RuleProviders = TRY(ParseRuleProviders(raw));
  cfg->SubRules = TRY(ParseSubRules(raw, cfg->Proxies, cfg->RuleProviders));
  cfg->Rules = TRY(ParseRules(raw.Rule, cfg->Proxies, cfg->RuleProviders, cfg->SubRules, "rules"));
  cfg->Hosts = TRY(ParseHosts(raw));

  // IPv6 ranges survive only if the configuration enables IPv6 and the machine check agrees; the
  // check is skipped when the option is off. This must precede ParseDNS and ParseTun, which read
  // the cleared fields.
  if (!raw.IPv6 || !VerifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.reset();
  }

  cfg->DNS = TRY(ParseDNS(raw, cfg->RuleProviders));
  // Needs the finished DNS section and writes its result into the general settings, so it cannot
  // move above ParseDNS.
  ParseTun(raw.Tun, cfg->DNS, cfg->General);
  cfg->General.TuicServer = raw.TuicServer;
  TRY_VOID(CheckTuicUsers(raw.TuicServer));
  cfg->Users = ParseAuthentication(raw.Authentication);
  TRY_VOID(ParseTunnels(raw, cfg->Proxies, cfg->Tunnels));
  cfg->Sniffer = TRY(ParseSniffer(raw.Sniffer, cfg->RuleProviders));

  // A steady clock keeps the figure right even if the system time is changed during the parse.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return cfg;
}

Result<std::shared_ptr<Config>> Parse(std::string_view bytes) {
  // Kept as a local variable because ParseRawConfig may modify it.
  RawConfig raw = TRY(UnmarshalRawConfig(bytes));
  return ParseRawConfig(raw);
}

}  // namespace ferrox::config
