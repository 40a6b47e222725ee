#include <gtest/gtest.h>

#include "platform/adapters.hpp"

namespace ferrox::platform {
namespace {

using common::net::IPAddr;

IPAddr Ip(std::string_view text) { return IPAddr::TryParse(text).value(); }

// Only adapters that are up and have a gateway give servers; site-local IPv6 servers are left
// out, a scope id stays as the zone, and a server listed twice is asked once.
TEST(AdapterDns, ServersOfUpAdaptersWithAGateway) {
  Adapter lan;
  lan.up = true;
  lan.has_gateway = true;
  lan.dns_servers = {Ip("192.168.1.1"), Ip("fec0:0:0:ffff::1"), Ip("fe80::1").WithZone("12"), Ip("8.8.8.8")};
  Adapter down = lan;
  down.up = false;
  down.dns_servers = {Ip("10.0.0.1")};
  Adapter no_gateway = lan;
  no_gateway.has_gateway = false;
  no_gateway.dns_servers = {Ip("10.0.0.2")};
  Adapter wifi = lan;
  wifi.dns_servers = {Ip("8.8.8.8"), Ip("2001:db8::53")};
  const Adapter adapters[] = {down, lan, no_gateway, wifi};
  EXPECT_EQ(AdapterDnsServers(adapters),
            (std::vector<std::string>{"192.168.1.1", "fe80::1%12", "8.8.8.8", "2001:db8::53"}));
  EXPECT_TRUE(AdapterDnsServers({}).empty());
}

}  // namespace
}  // namespace ferrox::platform
