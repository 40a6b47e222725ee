// The TUN settings record: every key of the `tun` section (the same keys in YAML and JSON) and the
// device's IPv4 addresses, which the configuration derives from the fake-IP range. The registry
// sorts and compares it to decide whether a running TUN listener keeps running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/net/netip.hpp"
#include "common/structure/fields.hpp"
#include "constant/tun.hpp"

namespace ferrox::common::net {
// Addresses and prefixes are written to JSON as their text.
inline std::string MarshalText(const IPAddr& ip) { return ip.String(); }
// Placed in the namespace of its argument type, so that generic code elsewhere can find it by
// argument-dependent lookup.
inline std::string MarshalText(const Prefix& prefix) { return prefix.String(); }
}  // namespace ferrox::common::net

namespace ferrox::listener::config {

using common::net::IPAddr;
using common::net::Prefix;

// The lists held as optional keep "not configured" apart from "configured but empty", which a
// plain vector cannot do. The initial values matter: a record on which nothing was set already has
// AutoRoute, AutoDetectInterface and RecvMsgX on and uses the gVisor stack.
struct TunOptions {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::kGvisor;
  // Not optional, so a missing key and an empty list look alike. Tun::Sort reorders it too, so the
  // order in which the entries were configured is lost after sorting.
  std::vector<std::string> DNSHijack;
  bool AutoRoute = true;
  // Its tag has a yaml key but no json key, unlike the other members. Equal still compares it,
  // since the comparison goes by the field list and not by the JSON text.
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  // The IPv6 addresses are an ordinary key of the section, while their IPv4 counterpart sits
  // outside this struct, in Tun::Inet4Address.
  std::optional<std::vector<Prefix>> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  // Skipped by Sort and Equal, which look it up by the text "LoopbackAddress" in tun.cpp. If the
  // member is renamed here alone, it silently starts to be sorted and compared.
  std::optional<std::vector<IPAddr>> LoopbackAddress;
  bool StrictRoute = false;
  // Sorting does not remove duplicates: a list naming a prefix twice differs from one naming it
  // once, and Equal then reports a change.
  std::optional<std::vector<Prefix>> RouteAddress;
  std::optional<std::vector<std::string>> RouteAddressSet;
  std::optional<std::vector<Prefix>> RouteExcludeAddress;
  std::optional<std::vector<std::string>> RouteExcludeAddressSet;
  std::optional<std::vector<std::string>> IncludeInterface;
  std::optional<std::vector<std::string>> ExcludeInterface;
  std::optional<std::vector<uint32_t>> IncludeUID;
  // Ranges are kept as text and sorted by bytes, so an entry starting with "1000" comes before one
  // starting with "200". That is enough for comparing, which needs the same order on both sides
  // and not a numeric one.
  std::optional<std::vector<std::string>> IncludeUIDRange;
  std::optional<std::vector<uint32_t>> ExcludeUID;
  std::optional<std::vector<std::string>> ExcludeUIDRange;
  // This list and the three after it are the exclude-port lists that Sort and Equal skip by member
  // name; the same care with renaming applies as for LoopbackAddress.
  std::optional<std::vector<uint16_t>> ExcludeSrcPort;
  std::optional<std::vector<std::string>> ExcludeSrcPortRange;
  std::optional<std::vector<uint16_t>> ExcludeDstPort;
  std::optional<std::vector<std::string>> ExcludeDstPortRange;
  std::optional<std::vector<int64_t>> IncludeAndroidUser;
  std::optional<std::vector<std::string>> IncludePackage;
  std::optional<std::vector<std::string>> ExcludePackage;
  std::optional<std::vector<std::string>> IncludeMACAddress;
  std::optional<std::vector<std::string>> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  // Unlike most integer members it has no omitempty in its json tag, so its starting value 0 is
  // not marked for leaving out.
  int64_t FileDescriptor = 0;
  std::optional<std::vector<Prefix>> Inet4RouteAddress;
  std::optional<std::vector<Prefix>> Inet6RouteAddress;
  std::optional<std::vector<Prefix>> Inet4RouteExcludeAddress;
  std::optional<std::vector<Prefix>> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;

// Joins adjacent string literals into one tag, so the key must be a literal: "mtu" becomes
// yaml:"mtu,omitempty" json:"mtu,omitempty". Members whose json tag differs from this pattern are
// written out with FERROX_FIELD instead.
#define FERROX_TUN_FIELD(member, key) FERROX_FIELD(member, "yaml:\"" key ",omitempty\" json:\"" key ",omitempty\"")
  // This list is what Tun::Sort and Tun::Equal walk. A member declared above but not entered here
  // would be neither sorted nor compared, and a change to it would go unnoticed when records are
  // compared.
  FERROX_FIELDS(TunOptions,
                FERROX_FIELD(Enable, R"(yaml:"enable,omitempty" json:"enable")"),
                FERROX_FIELD(Device, R"(yaml:"device,omitempty" json:"device")"),
                FERROX_FIELD(Stack, R"(yaml:"stack,omitempty" json:"stack")"),
                FERROX_FIELD(DNSHijack, R"(yaml:"dns-hijack,omitempty" json:"dns-hijack")"),
                FERROX_FIELD(AutoRoute, R"(yaml:"auto-route,omitempty" json:"auto-route")"),
                FERROX_FIELD(AutoDetectInterface, R"(yaml:"auto-detect-interface,omitempty")"),
                FERROX_TUN_FIELD(MTU, "mtu"),
                FERROX_TUN_FIELD(GSO, "gso"),
                FERROX_TUN_FIELD(GSOMaxSize, "gso-max-size"),
                FERROX_TUN_FIELD(Inet6Address, "inet6-address"),
                FERROX_TUN_FIELD(IPRoute2TableIndex, "iproute2-table-index"),
                FERROX_TUN_FIELD(IPRoute2RuleIndex, "iproute2-rule-index"),
                FERROX_TUN_FIELD(AutoRedirect, "auto-redirect"),
                FERROX_TUN_FIELD(AutoRedirectInputMark, "auto-redirect-input-mark"),
                FERROX_TUN_FIELD(AutoRedirectOutputMark, "auto-redirect-output-mark"),
                FERROX_TUN_FIELD(AutoRedirectIPRoute2FallbackRuleIndex, "auto-redirect-iproute2-fallback-rule-index"),
                FERROX_TUN_FIELD(LoopbackAddress, "loopback-address"),
                FERROX_TUN_FIELD(StrictRoute, "strict-route"),
                FERROX_TUN_FIELD(RouteAddress, "route-address"),
                FERROX_TUN_FIELD(RouteAddressSet, "route-address-set"),
                FERROX_TUN_FIELD(RouteExcludeAddress, "route-exclude-address"),
                FERROX_TUN_FIELD(RouteExcludeAddressSet, "route-exclude-address-set"),
                FERROX_TUN_FIELD(IncludeInterface, "include-interface"),
                FERROX_TUN_FIELD(ExcludeInterface, "exclude-interface"),
                FERROX_TUN_FIELD(IncludeUID, "include-uid"),
                FERROX_TUN_FIELD(IncludeUIDRange, "include-uid-range"),
                FERROX_TUN_FIELD(ExcludeUID, "exclude-uid"),
                FERROX_TUN_FIELD(ExcludeUIDRange, "exclude-uid-range"),
                FERROX_TUN_FIELD(ExcludeSrcPort, "exclude-src-port"),
                FERROX_TUN_FIELD(ExcludeSrcPortRange, "exclude-src-port-range"),
                FERROX_TUN_FIELD(ExcludeDstPort, "exclude-dst-port"),
                FERROX_TUN_FIELD(ExcludeDstPortRange, "exclude-dst-port-range"),
                FERROX_TUN_FIELD(IncludeAndroidUser, "include-android-user"),
                FERROX_TUN_FIELD(IncludePackage, "include-package"),
                FERROX_TUN_FIELD(ExcludePackage, "exclude-package"),
                FERROX_TUN_FIELD(IncludeMACAddress, "include-mac-address"),
                FERROX_TUN_FIELD(ExcludeMACAddress, "exclude-mac-address"),
                FERROX_TUN_FIELD(EndpointIndependentNat, "endpoint-independent-nat"),
                FERROX_TUN_FIELD(UDPTimeout, "udp-timeout"),
                FERROX_TUN_FIELD(DisableICMPForwarding, "disable-icmp-forwarding"),
                FERROX_FIELD(FileDescriptor, R"(yaml:"file-descriptor,omitempty" json:"file-descriptor")"),
                FERROX_TUN_FIELD(Inet4RouteAddress, "inet4-route-address"),
                FERROX_TUN_FIELD(Inet6RouteAddress, "inet6-route-address"),
                FERROX_TUN_FIELD(Inet4RouteExcludeAddress, "inet4-route-exclude-address"),
                FERROX_TUN_FIELD(Inet6RouteExcludeAddress, "inet6-route-exclude-address"),
                FERROX_TUN_FIELD(RecvMsgX, "recvmsgx"),
                FERROX_TUN_FIELD(SendMsgX, "sendmsgx"))
#undef FERROX_TUN_FIELD
};

// The options and the derived addresses are kept apart, and Inet4Address has no entry in a field
// list, so Sort and Equal treat it by name after walking Options. A further member placed beside
// it needs the same explicit handling in both methods, whereas a new option needs just its entry
// in the TunOptions list.
struct Tun {
  TunOptions Options;
  std::vector<Prefix> Inet4Address;

  // Orders every list ascending in place (texts by bytes, numbers by value, prefixes by family,
  // then length, then address) except `loopback-address` and the four exclude-port lists.
  void Sort();
  // Field by field in list order, ignoring `loopback-address` and the four exclude-port lists, so
  // a change confined to them does not restart a running listener. Meaningful on sorted records.
  bool Equal(const Tun& other) const;
};

}  // namespace ferrox::listener::config
