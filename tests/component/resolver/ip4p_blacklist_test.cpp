/*
 * Checks two small resolver helpers: the rewriting of IP4P addresses into an IPv4 address and
 * port, and the list of blocked system DNS servers. Both depend on process-wide state, so each
 * test undoes its changes at the end.
 */
#include <gtest/gtest.h>

#include "component/resolver/dns_blacklist.hpp"
#include "component/resolver/ip4p.hpp"
#include "component/resolver/resolver.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::resolver::ip4p_blacklist_test {
namespace {

IPAddr IP(std::string_view s) { return *IPAddr::TryParse(s); }

TEST(IP4P, ConvertsOnlyIP4PAddressesWhenSwitchedOn) {
  const IPAddr ip4p = IP("2001:0:0:0:0:1f90:c000:201");
  ferrox::testing::SetSetting(&constant::Settings::ip4p_conversion, false);
  EXPECT_EQ(LookupIP4P(ip4p, "443"), std::make_pair(ip4p, std::string("443")));
  ferrox::testing::SetSetting(&constant::Settings::ip4p_conversion, true);
  EXPECT_EQ(LookupIP4P(ip4p, "443"), std::make_pair(IP("192.0.2.1"), std::string("8080")));
  EXPECT_TRUE(LookupIP4P(ip4p, "1").first.Is4());
  for (const char* other : {"2001:db8::1", "192.0.2.9", "::ffff:192.0.2.9"}) {
    EXPECT_EQ(LookupIP4P(IP(other), "53"), std::make_pair(IP(other), std::string("53"))) << other;
  }
  ferrox::testing::SetSetting(&constant::Settings::ip4p_conversion, false);
}

TEST(SystemDnsBlacklist, AddRemoveAndTest) {
  EXPECT_FALSE(IsSystemDnsBlacklisted({}));
  AddSystemDnsBlacklist({"198.18.0.1", "fdfe:dcba:9876::1"});
  // One listed address is enough to block the whole set.
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.53", "198.18.0.1"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"192.0.2.53"}));
  // Removing an address that was never added is harmless.
  RemoveSystemDnsBlacklist({"198.18.0.1", "203.0.113.1"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.1"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::1"}));
  RemoveSystemDnsBlacklist({"fdfe:dcba:9876::1"});
}

}  // namespace
}  // namespace ferrox::component::resolver::ip4p_blacklist_test
