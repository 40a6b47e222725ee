/*
 * Checks an IP set that is filled from CIDR prefixes or read from a binary form, then queried by
 * address or listed as ranges. Build takes the text route: it adds the prefixes, merges them and
 * hands the set to the tests. Body and Read take the binary route, with a version, a count and
 * address pairs put together by hand so that each part can be broken separately. RangeTexts turns
 * a set into text, which lets both routes be compared with plain strings.
 */
#include "component/cidr/ipcidr_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrox::component::cidr {
namespace {

using common::net::IPAddr;

IPAddr Ip(std::string_view text) { return IPAddr::Parse(text).value(); }

IpCidrSet Build(const std::vector<std::string>& prefixes) {
  IpCidrSet set;
  for (const auto& p : prefixes) EXPECT_FALSE(set.AddIpCidrForString(p)) << p;
  // Merging comes after the last add, since the range and containment checks work on the merged
  // set. A returned error converts to true, so false means success here.
  EXPECT_FALSE(set.Merge());
  return set;
}

std::vector<std::string> RangeTexts(const IpCidrSet& set) {
  std::vector<std::string> out;
  for (const IpRange& r : set.ToIPRanges()) out.push_back(r.from.String() + "-" + r.to.String());
  return out;
}

TEST(IpCidrSet, MergeJoinsOverlappingAndTouchingRangesPerFamily) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {{"10.0.0.0/8", "11.0.0.0/8"}, {"10.0.0.0-11.255.255.255"}},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0-10.255.255.255"}},
      {{"10.1.2.3/8"}, {"10.0.0.0-10.255.255.255"}},  // host bits cleared, not refused
      {{"::/0", "0.0.0.0/0"}, {"0.0.0.0-255.255.255.255", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {{"192.168.0.0/24", "10.0.0.0/8", "192.168.2.0/24"},
       {"10.0.0.0-10.255.255.255", "192.168.0.0-192.168.0.255", "192.168.2.0-192.168.2.255"}},
      {{"2001:db8::/33", "2001:db8:8000::/33"}, {"2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}},
      // The top of each family must not wrap into a join with the bottom.
      {{"255.255.255.255/32", "0.0.0.0/32"}, {"0.0.0.0-0.0.0.0", "255.255.255.255-255.255.255.255"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RangeTexts(Build(c.prefixes)), c.ranges) << ::testing::PrintToString(c.prefixes);
  }
}

TEST(IpCidrSet, ContainmentTable) {
  const IpCidrSet v4 = Build({"10.0.0.0/8", "192.168.1.0/24"});
  const IpCidrSet all = Build({"0.0.0.0/0", "::/0"});
  // A /10 fixes the first ten bits, so this runs from fe80:: through febf:ffff:…, and fec0::1 is
  // just past its end.
  const IpCidrSet v6 = Build({"fe80::/10"});
  struct Case {
    const IpCidrSet* set;
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {&v4, "10.0.0.1", true},
      {&v4, "10.255.255.255", true},
      {&v4, "11.0.0.0", false},
      {&v4, "192.168.1.7", true},
      {&v4, "192.168.2.0", false},
      {&v4, "9.255.255.255", false},
      {&v4, "::ffff:10.0.0.1", false},  // the mapped form is IPv6
      {&all, "255.255.255.255", true},
      {&all, "::", true},
      {&v6, "fe80::1%eth0", true},  // the zone is ignored
      {&v6, "fec0::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set->IsContain(Ip(c.ip)), c.want) << c.ip;
  // A set that was neither filled nor merged can still be queried and matches nothing.
  EXPECT_FALSE(IpCidrSet().MatchIp(Ip("10.0.0.1")));
  EXPECT_TRUE(v4.MatchIp(Ip("10.0.0.1")));
}

TEST(IpCidrSet, RefusedTextsLeaveTheSetUnchanged) {
  IpCidrSet set;
  // In turn: no prefix length, a length over 32, a zone after the length, a zone before it, a
  // length over 128, and no address at all.
  for (std::string_view bad : {"10.0.0.1", "10.0.0.0/33", "fe80::/10%eth0", "fe80::%eth0/10", "::/129", "x/8"}) {
    EXPECT_TRUE(set.AddIpCidrForString(bad)) << bad;
  }
  EXPECT_TRUE(set.IsEmpty());
  // A prefix built directly skips the text parser, so the set has to check the length itself.
  Error err = set.AddIpCidr(common::net::Prefix(Ip("10.0.0.0"), 33));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not valid ipcidr range: invalid Prefix");
}

std::string Addr16(std::string_view ip) {
  const auto b = Ip(ip).As16Bytes();
  // The length is given explicitly because the address bytes may contain zeros, which would end a
  // C string.
  return std::string(reinterpret_cast<const char*>(b.data()), 16);
}

// Layout: one version byte, eight count bytes with the highest first, then 32 bytes per range. The
// count is passed separately from the ranges so that it can disagree with them. One range makes 1
// + 8 + 32 = 41 bytes.
std::string Body(uint8_t version, int64_t count, const std::vector<std::pair<std::string, std::string>>& ranges) {
  std::string out(1, static_cast<char>(version));
  // The shift works on the unsigned value, so a count of -1 becomes eight 0xff bytes.
  for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<uint64_t>(count) >> (8 * i));
  for (const auto& [from, to] : ranges) out += Addr16(from) + Addr16(to);
  return out;
}

Result<IpCidrSetPtr> Read(const std::string& body) { return ReadIpCidrSet(std::as_bytes(std::span(body))); }

TEST(IpCidrSet, ReadsTheBinaryForm) {
  auto set = Read(Body(1, 2, {{"1.2.3.0", "1.2.3.255"}, {"2001:db8::", "2001:db8::ff"}}));
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE((*set)->IsContain(Ip("1.2.3.4")));  // stored mapped, read back as IPv4
  EXPECT_FALSE((*set)->IsContain(Ip("::ffff:1.2.3.4")));
  EXPECT_TRUE((*set)->IsContain(Ip("2001:db8::80")));
  EXPECT_FALSE((*set)->IsContain(Ip("2001:db8::100")));
  EXPECT_EQ(RangeTexts(**set), (std::vector<std::string>{"1.2.3.0-1.2.3.255", "2001:db8::-2001:db8::ff"}));
}

TEST(IpCidrSet, RefusesBrokenBinaryBodies) {
  const std::string good = Body(1, 1, {{"1.2.3.0", "1.2.3.255"}});
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Dropping 3 of the 41 good bytes leaves 13 of the last address's 16; keeping 5 leaves the
  // version and half of the count. With no bytes at all the error is "EOF", not "unexpected EOF".
  // A count of 2^60 at 32 bytes each would be 2^65 bytes, more than a 64-bit size can hold.
  const Case cases[] = {
      {"version 2", Body(2, 1, {{"1.2.3.0", "1.2.3.255"}}), "version is invalid"},
      {"count 0", Body(1, 0, {}), "length is invalid"},
      {"negative count", Body(1, -1, {}), "length is invalid"},
      {"cut inside the last address", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"cut inside the count", good.substr(0, 5), "unexpected EOF"},
      {"empty", "", "EOF"},
      // A count the data cannot satisfy fails on the data, not on an allocation of its size.
      {"huge count", Body(1, int64_t{1} << 60, {{"1.2.3.0", "1.2.3.255"}}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto set = Read(c.body);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ferrox::component::cidr
