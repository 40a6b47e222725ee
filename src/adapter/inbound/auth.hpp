// Which remote clients may use the local listeners at all (the LAN allow and deny lists) and
// which may skip authentication. The lists are replaced whole by the configuration task while
// connection tasks read them: a check sees the previous or the new list, never a mix.
#pragma once

#include <vector>

#include "common/net/addr.hpp"
#include "common/net/netip.hpp"

namespace ferrox::adapter::inbound {

using common::net::Prefix;

// "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips". All empty at start: with an empty
// allow list nobody is allowed.
void SetSkipAuthPrefixes(std::vector<Prefix> prefixes);
std::vector<Prefix> SkipAuthPrefixes();
void SetAllowedIPs(std::vector<Prefix> prefixes);
std::vector<Prefix> AllowedIPs();
void SetDisAllowedIPs(std::vector<Prefix> prefixes);
std::vector<Prefix> DisAllowedIPs();

// True when the client at `addr` may use a listener: inside the allow list and outside the deny
// list. An address without an IP is refused.
bool IsRemoteAddrAllowed(const common::net::Addr& addr);
// True when the client at `addr` is served without asking for credentials.
bool SkipAuthRemoteAddr(const common::net::Addr& addr);

// Whether `ip` lies in one of `prefixes`: an IPv4-mapped address counts as IPv4, zones are dropped;
// an IPv4 prefix never holds an IPv6 address nor the other way round.
bool prefixesContains(const std::vector<Prefix>& prefixes, const common::net::IPAddr& ip);

}  // namespace ferrox::adapter::inbound
