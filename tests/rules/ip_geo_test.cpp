// IP and geo rules: prefixes, suffixes, the LAN test, the resolve and source choices, and the
// country and ASN lookups against small databases written by the test.
#include <gtest/gtest.h>

#include "component/geodata/fixture.hpp"
#include "component/geodata/geodata.hpp"
#include "component/mmdb/mmdb.hpp"
#include "component/mmdb/mmdb_writer.hpp"
#include "constant/path.hpp"
#include "rule_support.hpp"
#include "rules/geo.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::rules {
namespace {

using common::net::IPAddr;
using constant::Metadata;
using constant::RuleType;
using testing::MatchOnce;
using testing::ParseLine;

// For literals that are known to parse: value() is called without a check.
IPAddr Ip(std::string_view t) { return IPAddr::Parse(t).value(); }

// Runs a whole rule line against a record that has nothing but a destination address. A line that
// does not parse is reported as a failure here, so a case that expects no match cannot pass by
// accident.
bool MatchesDst(const std::string& line, const std::string& ip) {
  auto rule = ParseLine(line);
  EXPECT_TRUE(rule) << line << ": " << (rule ? "" : rule.error().Message());
  if (!rule) return false;
  Metadata m;
  m.DstIP = Ip(ip);
  return MatchOnce(**rule, m).matched;
}

TEST(IpRuleTest, PrefixesAndSuffixes) {
  struct Case {
    std::string line;
    std::string ip;
    bool matched;
  };
  const Case cases[] = {
      {"IP-CIDR,10.1.2.3/8,P", "10.200.0.1", true},
      {"IP-CIDR,10.1.2.3/8,P", "11.0.0.1", false},
      {"IP-CIDR6,2001:DB8::/32,P", "2001:db8::1", true},
      {"IP-CIDR,10.0.0.0/8,P", "::ffff:10.0.0.1", false},  // a mapped address is IPv6
      {"IP-CIDR,::/0,P", "10.0.0.1", false},
      {"IP-CIDR,fe80::/10,P", "fe80::1%eth0", true},  // the zone is dropped
      {"IP-SUFFIX,0.0.0.1/8,P", "192.168.7.1", true},
      {"IP-SUFFIX,0.0.0.1/8,P", "192.168.7.2", false},
      {"IP-SUFFIX,0.0.1.1/12,P", "9.9.17.1", true},  // low 4 bits of the third byte
      {"IP-SUFFIX,0.0.1.1/12,P", "9.9.2.1", false},
      {"IP-SUFFIX,1.2.3.4/32,P", "1.2.3.4", true},
      {"IP-SUFFIX,1.2.3.4/32,P", "1.2.3.5", false},
      {"IP-SUFFIX,0.0.0.1/8,P", "::1", false},
      {"IP-SUFFIX,0.0.0.0/0,P", "8.8.8.8", true},
      {"IP-SUFFIX,::1/16,P", "2001:db8::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesDst(c.line, c.ip), c.matched) << c.line << " " << c.ip;
}

TEST(IpRuleTest, PayloadsTypesAndFlags) {
  struct Case {
    std::string line;
    RuleType type;
    std::string payload;
  };
  const Case cases[] = {
      {"IP-CIDR,10.1.2.3/8,P", RuleType::kIPCIDR, "10.1.2.3/8"},
      {"IP-CIDR6,2001:DB8::/32,P", RuleType::kIPCIDR, "2001:db8::/32"},
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::kSrcIPCIDR, "10.0.0.0/8"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", RuleType::kSrcIPCIDR, "10.0.0.0/8"},
      {"IP-SUFFIX,0.0.0.1/8,P", RuleType::kIPSuffix, "0.0.0.1/8"},
      {"SRC-IP-SUFFIX,0.0.0.1/8,P", RuleType::kSrcIPSuffix, "0.0.0.1/8"},
      {"GEOIP,LAN,P", RuleType::kGeoIP, "lan"},
      {"GEOIP,lan,P,src", RuleType::kSrcGeoIP, "lan"},
      {"SRC-GEOIP,lan,P", RuleType::kSrcGeoIP, "lan"},
  };
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line);
    // An assertion and not an expectation, because the lines below dereference the rule.
    ASSERT_TRUE(rule) << c.line << ": " << rule.error().Message();
    EXPECT_EQ((*rule)->RuleType(), c.type) << c.line;
    EXPECT_EQ((*rule)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*rule)->Adapter(), "P") << c.line;
  }
}

TEST(IpRuleTest, ResolutionAndSource) {
  struct Case {
    std::string line;
    bool resolves;
    bool matched;  // record: source 192.168.1.5, no destination until resolved to 10.0.0.1
  };
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,P", true, true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", false, false},
      {"IP-CIDR,10.0.0.0/8,P,NO-RESOLVE", true, true},  // parameters are case-sensitive
      {"IP-CIDR,192.168.0.0/16,P,src", false, true},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", false, true},
      {"IP-SUFFIX,0.0.0.1/8,P", true, true},
      {"GEOIP,lan,P,no-resolve", false, false},
      {"GEOIP,lan,P", true, true},
      {"SRC-GEOIP,lan,P", false, true},
  };
  for (const auto& c : cases) {
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule) << c.line;
    Metadata m;
    m.SrcIP = Ip("192.168.1.5");
    m.Host = "example.com";
    bool resolved = false;
    // Stands in for DNS: it notes that it was called and writes the address into the same record
    // the rule is matching. It captures both by reference, so the record and the flag must outlive
    // the match.
    constant::RuleMatchHelper helper{[&]() -> Task<void> {
                                       resolved = true;
                                       m.DstIP = Ip("10.0.0.1");
                                       co_return;
                                     },
                                     nullptr};
    // The match must run before the flag is checked, since nothing else sets it.
    EXPECT_EQ(MatchOnce(**rule, m, helper).matched, c.matched) << c.line;
    EXPECT_EQ(resolved, c.resolves) << c.line;
  }
}

TEST(GeoRuleTest, LanNeedsNoDatabase) {
  auto lan = GEOIP::New("lan", "P", false, false);
  ASSERT_TRUE(lan);
  for (const char* ip : {"192.168.1.1", "127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0", "fe80::1", "::",
                         "::ffff:10.0.0.1", "fd00::1"}) {
    EXPECT_TRUE((*lan)->MatchIp(Ip(ip))) << ip;
  }
  for (const char* ip : {"8.8.8.8", "2001:db8::1"}) EXPECT_FALSE((*lan)->MatchIp(Ip(ip))) << ip;
  // An address that was never set is not LAN.
  EXPECT_FALSE((*lan)->MatchIp(IPAddr()));
  EXPECT_EQ((*lan)->GetRecodeSize(), 0);

  DnsFallbackFilter filter(*lan);
  EXPECT_FALSE(filter.MatchIp(Ip("10.0.0.1")));
  EXPECT_TRUE(filter.MatchIp(Ip("8.8.8.8")));
}

// Country and ASN databases in a home directory of the test's own.
class GeoDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    constant::path().SetHomeDir(home_.path());
    ferrox::testing::SetSetting(&constant::Settings::geodata_mode, false);
    testmmdb::Writer country("Zuna-geoip0");
    // A country entry is a bare string, while an ASN entry below is a map of number and
    // organisation.
    country.Insert("1.0.0.0/24", testmmdb::Value{std::string("cn")});
    country.Insert("2.0.0.0/24", testmmdb::Value{std::string("us")});
    testgeo::WriteFile(home_ / "Country.mmdb", country.Bytes());
    testmmdb::Writer asn("GeoLite2-ASN");
    asn.Insert("1.0.0.0/24", testmmdb::Value{std::map<std::string, testmmdb::Value>{
                                 {"autonomous_system_number", testmmdb::Value{uint32_t{13335}}},
                                 {"autonomous_system_organization", testmmdb::Value{std::string("Example Net")}}}});
    testgeo::WriteFile(home_ / "ASN.mmdb", asn.Bytes());
    // Reload only after the home directory is switched and both files are written, so that the
    // lookups find these databases.
    component::mmdb::ReloadIP();
    component::mmdb::ReloadASN();
  }
  void TearDown() override {
    // Reloaded again so that later tests do not go on using databases from this directory, which
    // is removed with the fixture.
    component::mmdb::ReloadIP();
    component::mmdb::ReloadASN();
  }

  testgeo::TempDir home_;
};

TEST_F(GeoDatabaseTest, CountryCodesAreLookedUpOncePerSide) {
  // The code is given in upper case, but the database and the stored list hold "cn", so the rule
  // has to match regardless of case.
  auto cn = ParseLine("GEOIP,CN,P");
  auto us = ParseLine("GEOIP,us,P");
  ASSERT_TRUE(cn) << cn.error().Message();
  ASSERT_TRUE(us);
  Metadata m;
  m.DstIP = Ip("1.0.0.7");
  EXPECT_TRUE(MatchOnce(**cn, m).matched);
  ASSERT_TRUE(m.DstGeoIP);
  EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
  // The stored list answers the second rule: a planted code is believed without a lookup.
  m.DstGeoIP->push_back("us");
  EXPECT_TRUE(MatchOnce(**us, m).matched);
  // Each side has its own list, and neither rule looked at the source.
  EXPECT_FALSE(m.SrcGeoIP);

  auto geoip = GEOIP::New("cn", "P", false, true);
  ASSERT_TRUE(geoip);
  DnsFallbackFilter filter(*geoip);
  EXPECT_TRUE(filter.MatchIp(Ip("2.0.0.1")));
  EXPECT_FALSE(filter.MatchIp(Ip("1.0.0.1")));
  EXPECT_FALSE(filter.MatchIp(Ip("10.0.0.1")));
}

TEST_F(GeoDatabaseTest, AsnTextIsKeptWhetherOrNotItMatches) {
  auto hit = ParseLine("IP-ASN,13335,P");
  auto miss = ParseLine("SRC-IP-ASN,64500,P");
  ASSERT_TRUE(hit) << hit.error().Message();
  ASSERT_TRUE(miss);
  Metadata m;
  m.DstIP = Ip("1.0.0.9");
  m.SrcIP = Ip("1.0.0.10");
  EXPECT_TRUE(MatchOnce(**hit, m).matched);
  EXPECT_EQ(m.DstIPASN, "13335 Example Net");
  // 64500 is not 13335, so the rule fails, but the text it looked up, number and organisation
  // joined by a space, must still be stored on the source side.
  EXPECT_FALSE(MatchOnce(**miss, m).matched);
  EXPECT_EQ(m.SrcIPASN, "13335 Example Net");
}

}  // namespace
}  // namespace ferrox::rules
