// The runtime configuration: what the staged parse builds from a RawConfig and the executor
// applies. Everything in it is fresh and not started; the executor starts and replaces it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "component/resolver/host_value.hpp"
#include "component/fakeip/pool.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "config/raw_config.hpp"
#include "constant/adapters.hpp"
#include "constant/dns.hpp"
#include "constant/inbound.hpp"
#include "constant/provider/interface.hpp"
#include "constant/rule.hpp"
#include "constant/settings.hpp"
#include "dns/client.hpp"
#include "dns/resolver.hpp"
#include "rules/payload.hpp"


namespace ferrox::config {

// The TUN settings as the TUN listener receives them: every key of `tun` copied one to one, and
// the device's IPv4 address derived from the fake-IP range.
using Tun = listener::config::Tun;

struct Inbound {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  config::Tun Tun;
  RawTuicServer TuicServer;  // the TUIC server record's own keys; the others stay empty
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;  // left empty: the accounts go to Config::Users
  std::optional<std::vector<Prefix>> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::optional<std::vector<Prefix>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
};

// The general section. The switches every part reads live are the published record itself,
// built whole by the parse and published whole when the configuration is applied; the tunnel and
// the log hold the rest.
struct General : Inbound {
  tunnel::TunnelMode Mode = tunnel::TunnelMode::kRule;
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  tunnel::FindProcessMode FindProcessMode = tunnel::FindProcessMode::kStrict;
  bool Sniffing = false;  // the parse leaves it off
  constant::Settings Settings;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 0;
  int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<std::vector<std::string>> CustomTrustCert;
};

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

// The upstream name servers and the policies as the resolver receives them.
using NameServer = dns::NameServer;
using Policy = dns::Policy;

// Which names never get a fake address.
struct FakeIPSkipper {
  std::vector<constant::RulePtr> Rules;  // rule filter mode
  std::vector<DomainMatcherPtr> Host;    // blacklist and whitelist modes
  constant::FilterMode Mode = constant::FilterMode::kBlacklist;
};

using FakeIPPoolPtr = std::shared_ptr<component::fakeip::Pool>;

// The DNS section: the resolver's own record, built by the parse as the resolver takes it (its
// IPv6 switch is on only when both the general and the DNS `ipv6` are), and the server's and
// the enhancer's settings.
struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  dns::Config Resolver;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::kNormal;
  std::optional<Prefix> FakeIPRange;
  FakeIPPoolPtr FakeIPPool;
  std::optional<Prefix> FakeIPRange6;
  FakeIPPoolPtr FakeIPPool6;
  std::shared_ptr<config::FakeIPSkipper> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
};

// A local account of the HTTP, SOCKS and mixed listeners.
struct AuthUser {
  std::string User;
  std::string Pass;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;
using ListenerMap = std::map<std::string, constant::InboundListenerPtr>;
using SubRuleMapPtr = std::shared_ptr<rules::SubRuleMap>;

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<const component::resolver::HostsTrie> Hosts;
  config::Profile Profile;
  std::vector<constant::RulePtr> Rules;
  SubRuleMapPtr SubRules;
  std::vector<AuthUser> Users;
  ProxyMap Proxies;
  ListenerMap Listeners;
  ProviderMap Providers;
  RuleProviderMap RuleProviders;
  std::vector<RawTunnel> Tunnels;
  component::sniffer::Config Sniffer;
  config::TLS TLS;
};

// Decodes the file's bytes (UnmarshalRawConfig) and runs the staged parse on the result; the first
// error is returned unchanged.
Result<std::shared_ptr<Config>> Parse(std::string_view bytes);

// The staged parse. It may change `raw` (the IPv6 check clears two fields). Runs in the calling
// task; the proxy stage replaces the process-wide outbound name list as soon as it succeeds.
Result<std::shared_ptr<Config>> ParseRawConfig(RawConfig& raw);

}  // namespace ferrox::config
