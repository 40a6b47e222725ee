// The system's network adapters as the Windows IP helper lists them (GetAdaptersAddresses): what
// the interface table and the system DNS client read on Windows. Linux reads its interfaces and
// resolv.conf instead, so there the list is not offered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::platform {

struct AdapterAddress {
  common::net::IPAddr ip;
  int prefix_bits = -1;  // the on-link prefix length, -1 when the system gives none
};

struct Adapter {
  int index = 0;       // the IPv4 interface index (the IPv6 one when it has no IPv4)
  int mtu = 0;
  std::string name;    // the friendly name
  std::vector<uint8_t> hardware_addr;
  bool up = false;     // operational status up
  std::vector<AdapterAddress> addresses;  // unicast, in the system's order
  bool has_gateway = false;
  std::vector<common::net::IPAddr> dns_servers;  // in the system's order; scope ids as zones
};

// The adapters in the system's order (Windows); "not supported" elsewhere.
Result<std::vector<Adapter>> ReadAdapters();

// The DNS server texts the system DNS client asks: those of adapters that are up and have a
// gateway, in order, without repeats, fec0::/16 addresses left out, a zone after "%".
std::vector<std::string> AdapterDnsServers(std::span<const Adapter> adapters);

}  // namespace ferrox::platform
