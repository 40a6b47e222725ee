// The configuration file as decoded: every key of config.yaml with its type and its default. The
// decoder starts from DefaultRawConfig and decodes the file over it, so a key the file leaves out,
// at any depth, keeps its default, and a key that is present replaces the default as a whole.
//
// One field table per record drives the decoding (tag family "yaml") and the JSON form sent to the
// front end (family "json"). The JSON form keeps the file's keys with a few historical exceptions
// the front end depends on: the rule list is "rule", the experimental fields and the tunnel entries
// go under their field names, and `auto-detect-interface` is "AutoDetectInterface".
#pragma once

#include "constant/version.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "common/orderedmap/orderedmap.hpp"
#include "common/structure/fields.hpp"
#include "common/structure/structure.hpp"
#include "common/yaml/value.hpp"
#include "constant/dns.hpp"
#include "constant/tun.hpp"
#include "listener/config/fixed_target.hpp"
#include "listener/config/tun.hpp"
#include "log/level.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::log {
// Lives in the enum's own namespace so that an unqualified call made from another namespace can
// find it by argument-dependent lookup. It returns a view, so the text behind String must outlive
// the call.
inline std::string_view MarshalText(LogLevel level) { return String(level); }
}  // namespace ferrox::log

namespace ferrox::common::structure {
// The routing enumerations read themselves through their parsers.
template <>
struct TextCodec<tunnel::TunnelMode> {
  static constexpr std::string_view kTypeName = "TunnelMode";
  // Writes `out` only after the parser has accepted the text. On unknown text the parser's error
  // is returned as it is and the caller's value, such as the kRule default of RawConfig::Mode,
  // stays untouched.
  static Status Parse(tunnel::TunnelMode& out, std::string_view text) {
    auto r = tunnel::ParseTunnelMode(text);
    if (!r) return r.error();
    out = *r;
    return {};
  }
};
// Like the specialization above, this must be declared before anything uses the codec for its
// enumeration. The field table of RawConfig comes later in this header, so the order of the two
// namespaces matters.
template <>
struct TextCodec<tunnel::FindProcessMode> {
  static constexpr std::string_view kTypeName = "FindProcessMode";
  static Status Parse(tunnel::FindProcessMode& out, std::string_view text) {
    auto r = tunnel::ParseFindProcessMode(text);
    if (!r) return r.error();
    out = *r;
    return {};
  }
};
}  // namespace ferrox::common::structure

namespace ferrox::config {

using common::net::IPAddr;
using common::net::Prefix;
using common::yaml::Value;
// A mapping whose pairs keep the file's order (the two name-server policy maps).
using OrderedValueMap = common::orderedmap::OrderedMap<std::string, Value>;

// The engine's version text, as the default user agent and the version reports carry it.
inline constexpr std::string_view kVersion = constant::kVersion;

// The member initializers hold only part of the defaults: the origin list starts empty here and
// DefaultRawConfig sets it to "*". A file that gives only `allow-private-network` keeps that "*",
// while `allow-origins: [a]` leaves just "a".
struct RawCors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = true;
  // A member takes part in decoding and in the JSON form only through its row here, so a new
  // member needs a row as well. The tags are raw string literals because they contain quotes
  // themselves.
  FERROX_FIELDS(RawCors,
                FERROX_FIELD(AllowOrigins, R"(yaml:"allow-origins,omitempty" json:"allow-origins")"),
                FERROX_FIELD(AllowPrivateNetwork, R"(yaml:"allow-private-network,omitempty" json:"allow-private-network")"))
};

// Nested inside RawDNS and decoded in place, so `fallback-filter: {geoip: false}` still leaves the
// country code at "CN".
struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  // Optional, so a key left out can be told from an empty list. The plain lists beside it start
  // empty and cannot make that distinction.
  std::optional<std::vector<std::string>> Domain;
  std::vector<std::string> GeoSite;
  FERROX_FIELDS(RawFallbackFilter,
                FERROX_FIELD(GeoIP, R"(yaml:"geoip,omitempty" json:"geoip")"),
                FERROX_FIELD(GeoIPCode, R"(yaml:"geoip-code,omitempty" json:"geoip-code")"),
                FERROX_FIELD(IPCIDR, R"(yaml:"ipcidr,omitempty" json:"ipcidr")"),
                FERROX_FIELD(Domain, R"(yaml:"domain,omitempty" json:"domain")"),
                FERROX_FIELD(GeoSite, R"(yaml:"geosite,omitempty" json:"geosite")"))
};

// Settings of the `dns` section as plain text, numbers and switches. Server and address strings
// are not checked by their type here, so a malformed one can pass the decode and has to be caught
// by whatever parses it later.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  // Unsigned, unlike the other numbers in this record, so a negative timeout cannot be
  // represented.
  uint64_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  // DefaultRawConfig fills this with one DNS-over-HTTPS and one DNS-over-TLS server. A list in the
  // file replaces both of them; it is not appended.
  std::vector<std::string> NameServer;
  std::optional<std::vector<std::string>> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  // The default is kMapping, so a file that only sets `enable: true` does not select another mode
  // by doing so.
  constant::DNSMode EnhancedMode = constant::DNSMode::kMapping;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  // Preset with the three connectivity probe hosts. A file with its own `fake-ip-filter` loses
  // them unless it lists them again, because the whole list is replaced.
  std::vector<std::string> FakeIPFilter;
  // The preset hosts in FakeIPFilter are names to keep away from fake addresses, which fits this
  // default. A file that changes only the mode still carries those hosts, now under the other
  // mode's meaning.
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::kBlacklist;
  int64_t FakeIPTTL = 1;
  // DefaultRawConfig fills this with four literal IP addresses. The NameServer preset, by
  // contrast, contains a host name that has to be resolved before it can be used.
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // The values stay as YAML nodes, so the decode does not settle their shape; the code that reads
  // the policy has to do that and report errors.
  OrderedValueMap NameServerPolicy;
  std::optional<std::vector<std::string>> ProxyServerNameserver;
  OrderedValueMap ProxyServerNameserverPolicy;
  std::optional<std::vector<std::string>> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  FERROX_FIELDS(RawDNS,
                FERROX_FIELD(Enable, R"(yaml:"enable,omitempty" json:"enable")"),
                FERROX_FIELD(PreferH3, R"(yaml:"prefer-h3,omitempty" json:"prefer-h3")"),
                FERROX_FIELD(IPv6, R"(yaml:"ipv6,omitempty" json:"ipv6")"),
                FERROX_FIELD(IPv6Timeout, R"(yaml:"ipv6-timeout,omitempty" json:"ipv6-timeout")"),
                FERROX_FIELD(UseHosts, R"(yaml:"use-hosts,omitempty" json:"use-hosts")"),
                FERROX_FIELD(UseSystemHosts, R"(yaml:"use-system-hosts,omitempty" json:"use-system-hosts")"),
                FERROX_FIELD(RespectRules, R"(yaml:"respect-rules,omitempty" json:"respect-rules")"),
                FERROX_FIELD(NameServer, R"(yaml:"nameserver,omitempty" json:"nameserver")"),
                FERROX_FIELD(Fallback, R"(yaml:"fallback,omitempty" json:"fallback")"),
                FERROX_FIELD(FallbackFilter, R"(yaml:"fallback-filter,omitempty" json:"fallback-filter")"),
                FERROX_FIELD(Listen, R"(yaml:"listen,omitempty" json:"listen")"),
                FERROX_FIELD(EnhancedMode, R"(yaml:"enhanced-mode,omitempty" json:"enhanced-mode")"),
                FERROX_FIELD(FakeIPRange, R"(yaml:"fake-ip-range,omitempty" json:"fake-ip-range")"),
                FERROX_FIELD(FakeIPRange6, R"(yaml:"fake-ip-range6,omitempty" json:"fake-ip-range6")"),
                FERROX_FIELD(FakeIPFilter, R"(yaml:"fake-ip-filter,omitempty" json:"fake-ip-filter")"),
                FERROX_FIELD(FakeIPFilterMode, R"(yaml:"fake-ip-filter-mode,omitempty" json:"fake-ip-filter-mode")"),
                FERROX_FIELD(FakeIPTTL, R"(yaml:"fake-ip-ttl,omitempty" json:"fake-ip-ttl")"),
                FERROX_FIELD(DefaultNameserver, R"(yaml:"default-nameserver,omitempty" json:"default-nameserver")"),
                FERROX_FIELD(CacheAlgorithm, R"(yaml:"cache-algorithm,omitempty" json:"cache-algorithm")"),
                FERROX_FIELD(CacheMaxSize, R"(yaml:"cache-max-size,omitempty" json:"cache-max-size")"),
                FERROX_FIELD(NameServerPolicy, R"(yaml:"nameserver-policy,omitempty" json:"nameserver-policy")"),
                FERROX_FIELD(ProxyServerNameserver, R"(yaml:"proxy-server-nameserver,omitempty" json:"proxy-server-nameserver")"),
                FERROX_FIELD(ProxyServerNameserverPolicy,
                             R"(yaml:"proxy-server-nameserver-policy,omitempty" json:"proxy-server-nameserver-policy")"),
                FERROX_FIELD(DirectNameServer, R"(yaml:"direct-nameserver,omitempty" json:"direct-nameserver")"),
                FERROX_FIELD(DirectNameServerFollowPolicy,
                             R"(yaml:"direct-nameserver-follow-policy,omitempty" json:"direct-nameserver-follow-policy")"))
};

// Time synchronisation is off by default, yet the other settings are still filled in, so `ntp:
// {enable: true}` alone gives server pool.ntp.org, port 123 and an interval of 30 minutes.
struct RawNTP {
  bool Enable = false;
  std::string Server;
  // 123 is the standard NTP port. The type is much wider than a port number, so a value such as
  // 70000 fits here and the type sets no bound to it.
  int64_t Port = 123;
  int64_t Interval = 30;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
  FERROX_FIELDS(RawNTP,
                FERROX_FIELD(Enable, R"(yaml:"enable,omitempty" json:"enable")"),
                FERROX_FIELD(Server, R"(yaml:"server,omitempty" json:"server")"),
                FERROX_FIELD(Port, R"(yaml:"port,omitempty" json:"port")"),
                FERROX_FIELD(Interval, R"(yaml:"interval,omitempty" json:"interval")"),
                FERROX_FIELD(DialerProxy, R"(yaml:"dialer-proxy,omitempty" json:"dialer-proxy")"),
                FERROX_FIELD(WriteToSystem, R"(yaml:"write-to-system,omitempty" json:"write-to-system")"))
};

// One `tunnels` entry: the short text "tcp/udp,address,target[,proxy]" or a map; its JSON form
// carries the field names.
using RawTunnel = listener::config::Tunnel;

// The `tun` section's keys; the record the TUN listener runs from adds the device's IPv4 address.
using RawTun = listener::config::TunOptions;

// Sizes, times and the congestion window are signed 64-bit numbers, so neither a negative nor a
// very large value is excluded by the type. The list of protocols is the one default not given
// here: DefaultRawConfig sets it to "h3".
struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<std::string>> Token;
  // This row has `omitempty` in its JSON tag too, whereas Token has it only for YAML. A reader of
  // the JSON must therefore be ready for `users` to be missing while `token` is not marked that
  // way.
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 1500;
  // Zero is the default, and the JSON tag carries `omitempty`, so this is a key the front end
  // should not count on seeing.
  int64_t CWND = 0;
  FERROX_FIELDS(RawTuicServer,
                FERROX_FIELD(Enable, R"(yaml:"enable,omitempty" json:"enable")"),
                FERROX_FIELD(Listen, R"(yaml:"listen,omitempty" json:"listen")"),
                FERROX_FIELD(Token, R"(yaml:"token,omitempty" json:"token")"),
                FERROX_FIELD(Users, R"(yaml:"users,omitempty" json:"users,omitempty")"),
                FERROX_FIELD(Certificate, R"(yaml:"certificate,omitempty" json:"certificate")"),
                FERROX_FIELD(PrivateKey, R"(yaml:"private-key,omitempty" json:"private-key")"),
                FERROX_FIELD(CongestionController, R"(yaml:"congestion-controller,omitempty" json:"congestion-controller,omitempty")"),
                FERROX_FIELD(MaxIdleTime, R"(yaml:"max-idle-time,omitempty" json:"max-idle-time,omitempty")"),
                FERROX_FIELD(AuthenticationTimeout, R"(yaml:"authentication-timeout,omitempty" json:"authentication-timeout,omitempty")"),
                FERROX_FIELD(ALPN, R"(yaml:"alpn,omitempty" json:"alpn,omitempty")"),
                FERROX_FIELD(MaxUdpRelayPacketSize,
                             R"(yaml:"max-udp-relay-packet-size,omitempty" json:"max-udp-relay-packet-size,omitempty")"),
                FERROX_FIELD(CWND, R"(yaml:"cwnd,omitempty" json:"cwnd,omitempty")"))
};

// DnsRedirect starts true although the section itself starts disabled, so enabling the section
// also brings DNS redirection unless the file sets `dns-redirect: false`.
struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  FERROX_FIELDS(RawIPTables,
                FERROX_FIELD(Enable, R"(yaml:"enable,omitempty" json:"enable")"),
                FERROX_FIELD(InboundInterface, R"(yaml:"inbound-interface,omitempty" json:"inbound-interface")"),
                FERROX_FIELD(Bypass, R"(yaml:"bypass,omitempty" json:"bypass")"),
                FERROX_FIELD(DnsRedirect, R"(yaml:"dns-redirect,omitempty" json:"dns-redirect")"))
};

// The rows have no JSON tag, so the JSON key is the member's own name. Renaming a member here
// changes what the front end receives, even when the YAML key stays the same.
struct RawExperimental {
  std::optional<std::vector<std::string>> Fingerprints;  // decoded, never read
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  // The three names differ most here: the file says `dialer-ip4p-convert`, while the code and the
  // JSON form say IP4PEnable.
  bool IP4PEnable = false;
  FERROX_FIELDS(RawExperimental,
                FERROX_FIELD(Fingerprints, R"(yaml:"fingerprints,omitempty")"),
                FERROX_FIELD(QUICDisableGSO, R"(yaml:"quic-disable-gso,omitempty")"),
                FERROX_FIELD(QUICDisableECN, R"(yaml:"quic-disable-ecn,omitempty")"),
                FERROX_FIELD(IP4PEnable, R"(yaml:"dialer-ip4p-convert,omitempty")"))
};

// StoreSelected is on by default, so leaving the `profile` section out does not turn it off; the
// file must say `store-selected: false`.
struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  FERROX_FIELDS(RawProfile,
                FERROX_FIELD(StoreSelected, R"(yaml:"store-selected,omitempty" json:"store-selected")"),
                FERROX_FIELD(StoreFakeIP, R"(yaml:"store-fake-ip,omitempty" json:"store-fake-ip")"))
};

// All four are empty until DefaultRawConfig joins the release address with a file name, such as
// geoip.dat for GeoIp. Each key is replaced separately, so a file that overrides `mmdb` keeps the
// other three defaults.
struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  FERROX_FIELDS(RawGeoXUrl,
                FERROX_FIELD(GeoIp, R"(yaml:"geoip,omitempty" json:"geoip")"),
                FERROX_FIELD(Mmdb, R"(yaml:"mmdb,omitempty" json:"mmdb")"),
                FERROX_FIELD(ASN, R"(yaml:"asn,omitempty" json:"asn")"),
                FERROX_FIELD(GeoSite, R"(yaml:"geosite,omitempty" json:"geosite")"))
};

// One value of RawSniffer::Sniff, whose key names the sniffer. The switch is optional because
// false must differ from absent: with the section set to true, an entry saying false gets false
// and an entry saying nothing gets true.
struct RawSniffingConfig {
  // ParseSniffer turns an absent list into an empty one, so for ports leaving the key out and
  // writing `[]` have the same result.
  std::optional<std::vector<std::string>> Ports;
  std::optional<bool> OverrideDest;  // absent: the section's switch applies
  FERROX_FIELDS(RawSniffingConfig,
                FERROX_FIELD(Ports, R"(yaml:"ports,omitempty" json:"ports")"),
                FERROX_FIELD(OverrideDest, R"(yaml:"override-destination,omitempty" json:"override-destination")"))
};

// Holds two ways to choose sniffers. Sniff gives each one its own ports and override switch;
// Sniffing with Ports gives one shared setting to a list of names. ParseSniffer reads the second
// pair only when Sniff is empty, so the two are never merged.
struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  // Names only, such as "tls". ParseSniffer logs a deprecation warning when the section is enabled
  // and this list is in use, but still honours it.
  std::optional<std::vector<std::string>> Sniffing;
  std::vector<std::string> ForceDomain;
  std::optional<std::vector<std::string>> SkipSrcAddress;
  std::optional<std::vector<std::string>> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  // The file key is `port-whitelist`, not `ports`. It applies to every name in Sniffing and has no
  // effect on entries in Sniff, which carry their own lists.
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  // Keys are kept as written and in sorted order. "TLS" and "tls" are therefore two entries here,
  // although ParseSniffer maps both to the same sniffer type.
  std::map<std::string, RawSniffingConfig> Sniff;
  FERROX_FIELDS(RawSniffer,
                FERROX_FIELD(Enable, R"(yaml:"enable,omitempty" json:"enable")"),
                FERROX_FIELD(OverrideDest, R"(yaml:"override-destination,omitempty" json:"override-destination")"),
                FERROX_FIELD(Sniffing, R"(yaml:"sniffing,omitempty" json:"sniffing")"),
                FERROX_FIELD(ForceDomain, R"(yaml:"force-domain,omitempty" json:"force-domain")"),
                FERROX_FIELD(SkipSrcAddress, R"(yaml:"skip-src-address,omitempty" json:"skip-src-address")"),
                FERROX_FIELD(SkipDstAddress, R"(yaml:"skip-dst-address,omitempty" json:"skip-dst-address")"),
                FERROX_FIELD(SkipDomain, R"(yaml:"skip-domain,omitempty" json:"skip-domain")"),
                FERROX_FIELD(Ports, R"(yaml:"port-whitelist,omitempty" json:"port-whitelist")"),
                FERROX_FIELD(ForceDnsMapping, R"(yaml:"force-dns-mapping,omitempty" json:"force-dns-mapping")"),
                FERROX_FIELD(ParsePureIp, R"(yaml:"parse-pure-ip,omitempty" json:"parse-pure-ip")"),
                FERROX_FIELD(Sniff, R"(yaml:"sniff,omitempty" json:"sniff")"))
};

// Everything is carried as text, so neither the key material nor the client authentication type is
// interpreted by this record.
struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<std::vector<std::string>> CustomTrustCert;
  FERROX_FIELDS(RawTLS,
                FERROX_FIELD(Certificate, R"(yaml:"certificate,omitempty" json:"certificate")"),
                FERROX_FIELD(PrivateKey, R"(yaml:"private-key,omitempty" json:"private-key")"),
                FERROX_FIELD(ClientAuthType, R"(yaml:"client-auth-type,omitempty" json:"client-auth-type")"),
                FERROX_FIELD(ClientAuthCert, R"(yaml:"client-auth-cert,omitempty" json:"client-auth-cert")"),
                FERROX_FIELD(EchKey, R"(yaml:"ech-key,omitempty" json:"ech-key")"),
                FERROX_FIELD(CustomTrustCert, R"(yaml:"custom-certifactes,omitempty" json:"custom-certifactes")"))
};

// Decoded with the file; nothing reads it.
struct RawKelvoForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  FERROX_FIELDS(RawKelvoForAndroid,
                FERROX_FIELD(AppendSystemDNS, R"(yaml:"append-system-dns,omitempty" json:"append-system-dns")"),
                FERROX_FIELD(UiSubtitlePattern, R"(yaml:"ui-subtitle-pattern,omitempty" json:"ui-subtitle-pattern")"))
};

// A bare `RawConfig raw;` is not the default configuration: several lists, addresses and nested
// values are set only in DefaultRawConfig. Start from that function. A new key needs a member with
// its initializer and a row in the table below, plus a line in DefaultRawConfig when an
// initializer here cannot express the default.
struct RawConfig {
  // The port members are 64-bit, so a number outside the range of a port, such as 70000, fits in
  // them. Code that opens a listener must not take the range for granted.
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  // ParseAuthentication works on entries of this form, "user:password", and drops those without a
  // colon, so a malformed entry causes no load error there.
  std::vector<std::string> Authentication;
  // Unlike the DNS ranges, these are Prefix values, so the text is converted during the decode and
  // not by a later stage.
  std::optional<std::vector<Prefix>> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::optional<std::vector<Prefix>> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::kRule;
  bool UnifiedDelay = false;
  // The member has the same name as its type and hides it inside this record, so the type must
  // stay qualified with its namespace. The same holds for FindProcessMode below.
  log::LogLevel LogLevel = log::LogLevel::kInfo;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  // Decoded in place like the other sections, so a missing subkey keeps its own default.
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::optional<std::vector<RawTunnel>> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  // This false does not survive DefaultRawConfig, which overwrites it. Without `geodata-mode` in
  // the file, decoding the same bytes twice can give different results if the process-wide setting
  // changed in between.
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  tunnel::FindProcessMode FindProcessMode = tunnel::FindProcessMode::kStrict;
  std::string GlobalClientFingerprint;
  // Empty here; DefaultRawConfig builds "kelvo.zuna/" followed by kVersion, so the default user
  // agent follows the version constant.
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  // Providers are keyed by name and held as undecoded YAML nodes. The map sorts by name, so the
  // order in the file is lost; nothing may depend on it.
  std::optional<std::map<std::string, Value>> ProxyProvider;
  std::optional<std::map<std::string, Value>> RuleProvider;
  // Kept as undecoded nodes in a vector, so the order of the file is preserved and duplicate names
  // are still present for a later stage to deal with.
  std::vector<Value> Proxy;
  std::vector<Value> ProxyGroup;
  // Each rule is one line of text, in the order of the file. The key differs between YAML and
  // JSON, so its table row cannot use the short macro.
  std::vector<std::string> Rule;
  std::optional<std::map<std::string, std::vector<std::string>>> SubRules;
  std::optional<std::vector<Value>> Listeners;
  std::map<std::string, Value> Hosts;
  // Sections are merged key by key, not replaced as a whole: `dns: {enable: true}` turns Enable on
  // and keeps the preset name servers and filter hosts.
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  // ParseSniffer turns this record into the sniffer's working configuration.
  RawSniffer Sniffer;
  RawTLS TLS;
  RawKelvoForAndroid KelvoForAndroid;

// Builds one tag for both families from adjacent string literals, so `key` must itself be a
// literal. For "port" the result is yaml:"port,omitempty" json:"port". A field whose two keys
// differ needs FERROX_FIELD with the full tag. The macro is undefined after the table so that it
// does not leak into files including this header.
#define FERROX_RAW_FIELD(member, key) FERROX_FIELD(member, "yaml:\"" key ",omitempty\" json:\"" key "\"")
  FERROX_FIELDS(RawConfig,
                FERROX_RAW_FIELD(Port, "port"),
                FERROX_RAW_FIELD(SocksPort, "socks-port"),
                FERROX_RAW_FIELD(RedirPort, "redir-port"),
                FERROX_RAW_FIELD(TProxyPort, "tproxy-port"),
                FERROX_RAW_FIELD(MixedPort, "mixed-port"),
                FERROX_RAW_FIELD(ShadowSocksConfig, "ss-config"),
                FERROX_RAW_FIELD(VmessConfig, "vmess-config"),
                FERROX_RAW_FIELD(InboundTfo, "inbound-tfo"),
                FERROX_RAW_FIELD(InboundMPTCP, "inbound-mptcp"),
                FERROX_RAW_FIELD(Authentication, "authentication"),
                FERROX_RAW_FIELD(SkipAuthPrefixes, "skip-auth-prefixes"),
                FERROX_RAW_FIELD(LanAllowedIPs, "lan-allowed-ips"),
                FERROX_RAW_FIELD(LanDisAllowedIPs, "lan-disallowed-ips"),
                FERROX_RAW_FIELD(AllowLan, "allow-lan"),
                FERROX_RAW_FIELD(BindAddress, "bind-address"),
                FERROX_RAW_FIELD(Mode, "mode"),
                FERROX_RAW_FIELD(UnifiedDelay, "unified-delay"),
                FERROX_RAW_FIELD(LogLevel, "log-level"),
                FERROX_RAW_FIELD(IPv6, "ipv6"),
                FERROX_RAW_FIELD(ExternalController, "external-controller"),
                FERROX_RAW_FIELD(ExternalControllerPipe, "external-controller-pipe"),
                FERROX_RAW_FIELD(ExternalControllerUnix, "external-controller-unix"),
                FERROX_RAW_FIELD(ExternalControllerTLS, "external-controller-tls"),
                FERROX_RAW_FIELD(ExternalControllerCors, "external-controller-cors"),
                FERROX_RAW_FIELD(ExternalUI, "external-ui"),
                FERROX_RAW_FIELD(ExternalUIURL, "external-ui-url"),
                FERROX_RAW_FIELD(ExternalUIName, "external-ui-name"),
                FERROX_RAW_FIELD(ExternalDohServer, "external-doh-server"),
                FERROX_RAW_FIELD(Secret, "secret"),
                FERROX_RAW_FIELD(Interface, "interface-name"),
                FERROX_RAW_FIELD(RoutingMark, "routing-mark"),
                FERROX_RAW_FIELD(Tunnels, "tunnels"),
                FERROX_RAW_FIELD(GeoAutoUpdate, "geo-auto-update"),
                FERROX_RAW_FIELD(GeoUpdateInterval, "geo-update-interval"),
                FERROX_RAW_FIELD(GeodataMode, "geodata-mode"),
                FERROX_RAW_FIELD(GeodataLoader, "geodata-loader"),
                FERROX_RAW_FIELD(GeositeMatcher, "geosite-matcher"),
                FERROX_RAW_FIELD(TCPConcurrent, "tcp-concurrent"),
                FERROX_RAW_FIELD(FindProcessMode, "find-process-mode"),
                FERROX_RAW_FIELD(GlobalClientFingerprint, "global-client-fingerprint"),
                FERROX_RAW_FIELD(GlobalUA, "global-ua"),
                FERROX_RAW_FIELD(ETagSupport, "etag-support"),
                FERROX_RAW_FIELD(KeepAliveIdle, "keep-alive-idle"),
                FERROX_RAW_FIELD(KeepAliveInterval, "keep-alive-interval"),
                FERROX_RAW_FIELD(DisableKeepAlive, "disable-keep-alive"),
                FERROX_RAW_FIELD(ProxyProvider, "proxy-providers"),
                FERROX_RAW_FIELD(RuleProvider, "rule-providers"),
                FERROX_RAW_FIELD(Proxy, "proxies"),
                FERROX_RAW_FIELD(ProxyGroup, "proxy-groups"),
                FERROX_FIELD(Rule, R"(yaml:"rules,omitempty" json:"rule")"),
                FERROX_RAW_FIELD(SubRules, "sub-rules"),
                FERROX_RAW_FIELD(Listeners, "listeners"),
                FERROX_RAW_FIELD(Hosts, "hosts"),
                FERROX_RAW_FIELD(DNS, "dns"),
                FERROX_RAW_FIELD(NTP, "ntp"),
                FERROX_RAW_FIELD(Tun, "tun"),
                FERROX_RAW_FIELD(TuicServer, "tuic-server"),
                FERROX_RAW_FIELD(IPTables, "iptables"),
                FERROX_RAW_FIELD(Experimental, "experimental"),
                FERROX_RAW_FIELD(Profile, "profile"),
                FERROX_RAW_FIELD(GeoXUrl, "geox-url"),
                FERROX_RAW_FIELD(Sniffer, "sniffer"),
                FERROX_RAW_FIELD(TLS, "tls"),
                FERROX_RAW_FIELD(KelvoForAndroid, "kelvo-for-android"))
#undef FERROX_RAW_FIELD
};

// A new record holding every default. Each call builds fresh lists and maps; `geodata-mode` takes
// the process-wide geodata mode at the moment of the call.
RawConfig DefaultRawConfig();

// Decodes the file's bytes over a fresh DefaultRawConfig. Keys the record lacks are ignored. Fails
// with the YAML reader's or the decoder's error; nothing of the file is then used.
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);

// The JSON form sent to the front end.
std::string MarshalRawConfigJSON(const RawConfig& raw);

}  // namespace ferrox::config
