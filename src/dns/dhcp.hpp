// DNS servers announced by DHCP: one DISCOVER asking for option 6 on an interface, and the wait for
// the matching OFFER. The DHCP name-server kind uses it to find its upstreams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/netip.hpp"
#include "context/context.hpp"

namespace ferrox::dns {

// "DHCP not responding": no matching offer before the context ended.
const Error& ErrDHCPNotResponding();
// "DNS option not found": the matching offer named no DNS server, or the socket failed.
const Error& ErrDNSOptionNotFound();

// The DNS servers that the DHCP server on `iface` announces. The socket binds 0.0.0.0:68 and is
// tied to the interface (a socket bound to the interface's own address never sees the broadcast
// OFFER).
Task<Result<std::vector<common::net::IPAddr>>> ResolveDNSFromDHCP(context::ContextPtr ctx, std::string iface);

namespace dhcpv4 {

inline constexpr uint8_t kDiscover = 1;
inline constexpr uint8_t kOffer = 2;

// A DISCOVER for `hw` with the broadcast flag and a parameter request list that asks for the DNS
// servers.
std::vector<uint8_t> Discover(std::span<const uint8_t> hw, uint32_t xid);

struct Offer {
  uint8_t message_type = 0;
  uint32_t xid = 0;
  std::optional<std::vector<uint8_t>> dns;  // option 6 as sent
};
// Reads a reply from a server; an error for anything that is not a well-formed BOOTREPLY.
Result<Offer> Parse(std::span<const uint8_t> wire);

}  // namespace dhcpv4

}  // namespace ferrox::dns
