/*
 * Checks how IP addresses, address-and-port pairs, prefixes, host:port strings and network
 * addresses are parsed, printed, compared and copied. Many of the tests walk a table that pairs an
 * input with the exact text or error message expected, so rewording a message breaks them. Parsing
 * gives a result that holds either a value or an error, which is why the loops assert the outcome
 * before they read the value or the message. Known good literals are dereferenced directly. The
 * tests share no state and can run in any order.
 */
#include "common/net/netip.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/net/addr.hpp"

namespace ferrox::common::net {
namespace {

TEST(IPAddr, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: same as in
    int bits;
  };
  const Case cases[] = {
      {"1.2.3.4", nullptr, 32},
      {"0.0.0.0", nullptr, 32},
      {"255.255.255.255", nullptr, 32},
      {"::", nullptr, 128},
      {"::1", nullptr, 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},        // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // a single zero group stays
      {"fe80::1%eth0", nullptr, 128},
      {"::ffff:1.2.3.4", nullptr, 128},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"9.10.99.100", nullptr, 32},  // each width of a field
      {"10.0.200.1", nullptr, 32},
      {"a:bc:def:1234:f0:f00:FFFF:0", "a:bc:def:1234:f0:f00:ffff:0", 128},  // each width of a group
      {"::ffff:1.2.3.4%eth0", nullptr, 128},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    // ASSERT leaves the whole test on failure, because the lines below dereference the result.
    ASSERT_TRUE(ip) << c.in << ": " << ip.error().Message();
    EXPECT_EQ(ip->String(), c.out ? c.out : c.in) << c.in;
    EXPECT_EQ(ip->BitLen(), c.bits) << c.in;
    // Formatting and parsing round-trip.
    EXPECT_EQ(*IPAddr::Parse(ip->String()), *ip) << c.in;
    // The leading "x" shows that AppendTo adds to the string and does not overwrite it.
    std::string appended = "x";
    ip->AppendTo(appended);
    EXPECT_EQ(appended, "x" + ip->String()) << c.in;
  }
  EXPECT_EQ(IPAddr().String(), "invalid IP");
  EXPECT_EQ(IPAddr::Parse("fe80::1%eth0")->Zone(), "eth0");
}

TEST(IPAddr, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  // A message quotes the whole input and gives the reason. Some add the unparsed rest after "at",
  // which pins where the parser stopped: for "1..3.4" it is ".3.4", the second dot onwards, and
  // for "12345::" it is the start of the oversized group.
  const Case cases[] = {
      {"", R"("" is not an IP address)"},
      {"example.com", R"("example.com" is not an IP address: an unexpected character (at "example.com"))"},
      {"1.2.3", R"("1.2.3" is not an IP address: fewer than four IPv4 fields)"},
      {"1.2.3.4.5", R"("1.2.3.4.5" is not an IP address: more than four IPv4 fields)"},
      {"1.2.3.256", R"("1.2.3.256" is not an IP address: an IPv4 field is above 255)"},
      {"01.2.3.4", R"("01.2.3.4" is not an IP address: an IPv4 field starts with 0)"},
      {"1..3.4", R"("1..3.4" is not an IP address: an empty IPv4 field (at ".3.4"))"},
      {"%eth0", R"("%eth0" is not an IP address: a zone without an address)"},
      {"fe80::1%", R"("fe80::1%" is not an IP address: an empty zone)"},
      {"1::2::3", R"("1::2::3" is not an IP address: more than one :: (at ":3"))"},
      {"12345::", R"("12345::" is not an IP address: an IPv6 group of more than four digits (at "12345::"))"},
      {"1:2:3", R"("1:2:3" is not an IP address: fewer than eight IPv6 groups)"},
      {"1:2:3:4:5:6:7:8:9", R"("1:2:3:4:5:6:7:8:9" is not an IP address: text after the address (at "9"))"},
      {"1:2:3:4::5:6:7:8", R"("1:2:3:4::5:6:7:8" is not an IP address: a :: that stands for no group)"},
      {"1:2:1.2.3.4", R"("1:2:1.2.3.4" is not an IP address: an embedded IPv4 address before the last two groups (at "1.2.3.4"))"},
      {"[::1]", R"("[::1]" is not an IP address: an empty IPv6 group (at "[::1]"))"},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_FALSE(ip) << c.in;
    EXPECT_EQ(ip.error().Message(), c.err);
    // TryParse must refuse the same inputs, so the two entry points cannot drift apart.
    EXPECT_FALSE(IPAddr::TryParse(c.in));
  }
}

TEST(IPAddr, MappedFormsAndClasses) {
  IPAddr mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), IPAddr::V4(10, 1, 2, 3));
  EXPECT_NE(mapped, IPAddr::V4(10, 1, 2, 3));
  EXPECT_EQ(IPAddr::V4(10, 1, 2, 3).As6(), mapped);
  EXPECT_EQ(IPAddr::V4(1, 2, 3, 4).Unmap(), IPAddr::V4(1, 2, 3, 4));
  EXPECT_TRUE(mapped.IsPrivate());
  // IPv4 has no zones, so WithZone leaves an IPv4 address without one.
  EXPECT_EQ(IPAddr::V4(1, 2, 3, 4).WithZone("eth0").Zone(), "");

  const uint8_t raw4[] = {192, 168, 0, 1};
  EXPECT_EQ(IPAddr::FromSlice(raw4, 4).String(), "192.168.0.1");
  // A length that fits no address family yields the invalid address; there is no error to look at.
  EXPECT_FALSE(IPAddr::FromSlice(raw4, 3).IsValid());

  EXPECT_TRUE(IPAddr::Parse("127.0.0.2")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("172.31.0.1")->IsPrivate());
  EXPECT_FALSE(IPAddr::Parse("172.32.0.1")->IsPrivate());
  EXPECT_TRUE(IPAddr::Parse("fd00::1")->IsPrivate());
  EXPECT_TRUE(IPAddr::Parse("224.0.0.1")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("ff02::1")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("169.254.1.1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("fe80::1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IPAddr::Parse("::")->IsUnspecified());
  EXPECT_TRUE(IPAddr::Parse("10.0.0.1")->IsGlobalUnicast());
  EXPECT_FALSE(IPAddr::Parse("255.255.255.255")->IsGlobalUnicast());
  EXPECT_FALSE(IPAddr().IsGlobalUnicast());

  // Stepping carries across bytes: 255 + 1 becomes 0 and raises the third byte from 0 to 1. Prev
  // borrows the same way back.
  EXPECT_EQ(IPAddr::Parse("10.0.0.255")->Next().String(), "10.0.1.0");
  EXPECT_EQ(IPAddr::Parse("10.0.1.0")->Prev().String(), "10.0.0.255");
  // Stepping past either end of a family gives the invalid address. It neither wraps round nor
  // crosses from IPv4 into IPv6.
  EXPECT_FALSE(IPAddr::Parse("255.255.255.255")->Next().IsValid());
  EXPECT_FALSE(IPAddr::Parse("::")->Prev().IsValid());
  EXPECT_EQ(IPAddr::Parse("::ffff")->Next().String(), "::1:0");

  // Invalid < IPv4 < IPv6; zones order after the bare address.
  EXPECT_LT(IPAddr(), IPAddr::V4(0, 0, 0, 0));
  EXPECT_LT(IPAddr::V4(255, 255, 255, 255), *IPAddr::Parse("::"));
  EXPECT_LT(*IPAddr::Parse("fe80::1"), *IPAddr::Parse("fe80::1%eth0"));
  // The zone takes part in the hash as it does in equality. Otherwise link-local addresses that
  // differ only by zone would collide.
  EXPECT_NE(std::hash<IPAddr>{}(*IPAddr::Parse("fe80::1")), std::hash<IPAddr>{}(*IPAddr::Parse("fe80::1%eth0")));

  for (const char* text : {"10.0.0.1", "2001:db8::5", "::ffff:1.2.3.4"}) {
    IPAddr ip = *IPAddr::Parse(text);
    // The mapped address is the delicate case here: it has to come back from Asio as IPv6 and not
    // as plain 1.2.3.4.
    EXPECT_EQ(IPAddr::FromAsio(ip.ToAsio()), ip) << text;
  }
}

TEST(AddrPort, ParseAndFormat) {
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:80")->String(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort::Parse("[::1]:443")->String(), "[::1]:443");
  EXPECT_EQ(AddrPort::Parse("[fe80::1%eth0]:53")->String(), "[fe80::1%eth0]:53");
  EXPECT_EQ(AddrPort::Parse("[::ffff:1.2.3.4]:1")->String(), "[::ffff:1.2.3.4]:1");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  struct Case {
    const char* in;
    const char* err;
  };
  // Brackets are required around IPv6 and refused around IPv4, since in ::1:80 the port cannot be
  // told from a last group. 65536 is the first value beyond a 16-bit port, and a sign is not
  // accepted.
  const Case errors[] = {
      {"1.2.3.4", R"("1.2.3.4" is not an IP and port: no port)"},
      {":80", R"(":80" is not an IP and port: no IP)"},
      {"1.2.3.4:", R"("1.2.3.4:" is not an IP and port: no port)"},
      {"[::1:80", R"("[::1:80" is not an IP and port: no closing ])"},
      {"1.2.3.4:65536", R"("1.2.3.4:65536" is not an IP and port: bad port "65536")"},
      {"1.2.3.4:+1", R"("1.2.3.4:+1" is not an IP and port: bad port "+1")"},
      {"[1.2.3.4]:80", R"("[1.2.3.4]:80" is not an IP and port: an IPv4 address in square brackets)"},
      {"::1:80", R"("::1:80" is not an IP and port: an IPv6 address without square brackets)"},
  };
  for (const auto& c : errors) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_FALSE(ap) << c.in;
    EXPECT_EQ(ap.error().Message(), c.err);
  }
}

TEST(Prefix, ParseMaskContain) {
  Prefix p = *Prefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.String(), "10.1.2.3/8");  // parsing keeps host bits
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(*IPAddr::Parse("10.255.0.1")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("11.0.0.1")));
  // Contains does not unwrap mapped addresses: a 128-bit address is never inside an IPv4 prefix,
  // even when the embedded address would match.
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("::ffff:10.0.0.1")));
  // A length that ends inside a byte: 32 of the 35 bits cover 2001:db8, leaving three for the
  // group abcd. Its first digit a is 1010, whose top three bits 101 are kept, so the group becomes
  // a000.
  EXPECT_EQ(Prefix::Parse("2001:db8:abcd::/35")->Masked().String(), "2001:db8:a000::/35");
  EXPECT_TRUE(Prefix::Parse("2001:db8::/32")->Contains(*IPAddr::Parse("2001:db8::1")));
  // An address with a zone is outside the prefix although its bits match.
  EXPECT_FALSE(Prefix::Parse("2001:db8::/32")->Contains(*IPAddr::Parse("2001:db8::1%eth0")));
  // With length 0 no bits are compared, so an IPv4 address matches whatever its value.
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("8.8.8.8")));
  EXPECT_EQ(Prefix::Parse("1.2.3.4/32")->Bits(), 32);
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // -1 keeps the invalid prefix apart from a real one of length 0.
  EXPECT_EQ(Prefix().Bits(), -1);

  struct Case {
    const char* in;
    const char* err;
  };
  // The length must be plain decimal without a leading zero, so "08" is refused although 8 would
  // fit. The last case shows that the address parser's own message is carried inside the prefix
  // message.
  const Case errors[] = {
      {"10.0.0.0", R"("10.0.0.0" is not a prefix: no "/")"},
      {"10.0.0.0/33", R"("10.0.0.0/33" is not a prefix: length above 32)"},
      {"10.0.0.0/08", R"("10.0.0.0/08" is not a prefix: bad length "08")"},
      {"10.0.0.0/", R"("10.0.0.0/" is not a prefix: bad length "")"},
      {"fe80::%eth0/64", R"("fe80::%eth0/64" is not a prefix: an address with a zone)"},
      {"x/8", R"("x/8" is not a prefix: "x" is not an IP address)"},
  };
  for (const auto& c : errors) {
    auto pr = Prefix::Parse(c.in);
    ASSERT_FALSE(pr) << c.in;
    EXPECT_EQ(pr.error().Message(), c.err);
  }
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // Splitting only cuts the text and strips the brackets. It checks neither part, so an empty
  // host, an empty port and the port 99999 all pass.
  const Case ok[] = {
      {"example.com:80", "example.com", "80"},
      {"[::1]:53", "::1", "53"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {":8080", "", "8080"},
      {"host:", "host", ""},
      {"10.0.0.1:99999", "10.0.0.1", "99999"},
  };
  for (const auto& c : ok) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().Message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  // In this table the host field holds the expected message. The port field is null and must not
  // be compared.
  const Case bad[] = {
      {"10.0.0.1", "address 10.0.0.1: missing port in address", nullptr},
      {"::1", "address ::1: too many colons in address", nullptr},
      {"a:b:80", "address a:b:80: too many colons in address", nullptr},
      {"[::1", "address [::1: missing ']' in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"[::1]x:80", "address [::1]x:80: missing port in address", nullptr},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address", nullptr},
      {"x[:80", "address x[:80: unexpected '[' in address", nullptr},
      {"x]:80", "address x]:80: unexpected ']' in address", nullptr},
  };
  for (const auto& c : bad) {
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp) << c.in;
    EXPECT_EQ(hp.error().Message(), c.host);
  }
  // Joining adds brackets to a host with colons, so that SplitHostPort can take the result apart
  // again.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
}

// The zone is shared between copies: each copy, assignment and replacement must leave every other
// holder's zone intact (the sanitizers watch the shared text's life).
TEST(IPAddr, ZoneOutlivesCopiesAndAssignments) {
  IPAddr zoned = *IPAddr::Parse("fe80::1%eth0");
  std::vector<IPAddr> copies(3, zoned);
  IPAddr assigned = IPAddr::V4(1, 2, 3, 4);
  assigned = zoned;
  IPAddr moved = std::move(copies.back());
  // Destroys the moved-from element and leaves two copies, so front and back below are different
  // objects.
  copies.pop_back();
  const IPAddr& self = assigned;
  // Copy assignment from itself: dropping the old zone before taking the new one would free the
  // text still in use.
  assigned = self;
  IPAddr other = zoned.WithZone("eth1");
  // Replaces one zone by another, and the next line replaces a zone by none; both give up a share
  // of the eth0 text.
  copies.front() = other;
  copies.back() = IPAddr::V4(5, 6, 7, 8);
  for (const IPAddr* a : {&zoned, &assigned, &moved}) EXPECT_EQ(a->String(), "fe80::1%eth0");
  EXPECT_EQ(copies.front().String(), "fe80::1%eth1");
  EXPECT_EQ(copies.back().String(), "5.6.7.8");
  EXPECT_EQ(other.WithZone("").String(), "fe80::1");
  EXPECT_EQ(zoned, *IPAddr::Parse("fe80::1%eth0"));  // zones compared by text
  EXPECT_NE(zoned, other);
  // The two zones were parsed separately, so equal addresses must hash alike by the zone's text
  // and not by where it is stored.
  EXPECT_EQ(std::hash<IPAddr>{}(zoned), std::hash<IPAddr>{}(*IPAddr::Parse("fe80::1%eth0")));
}

TEST(Addr, Text) {
  EXPECT_EQ(Addr::Tcp(*AddrPort::Parse("[::1]:80")).String(), "[::1]:80");
  EXPECT_EQ(Addr("tcp", "example.com", 443).String(), "example.com:443");
  EXPECT_EQ(Addr("tcp", "example.com", 443).Host(), "example.com");
  EXPECT_EQ(Addr("tcp", "example.com", 443).Port(), 443);
  // Without a host the text falls back to the network name. With a unix path the zero port is not
  // printed.
  EXPECT_EQ(Addr("pipe", "", 0).String(), "pipe");
  EXPECT_EQ(Addr("unix", "/run/x.sock", 0).String(), "/run/x.sock");
  // Network names other than the well-known ones are kept as given, through copies.
  Addr sctp("sctp", *AddrPort::Parse("10.0.0.1:9"));
  Addr copy = sctp;
  // Reassigning the original must leave the custom network name held by the copy untouched.
  sctp = Addr::Udp(*AddrPort::Parse("10.0.0.2:9"));
  EXPECT_EQ(copy.Network(), "sctp");
  EXPECT_EQ(sctp.Network(), "udp");
  EXPECT_EQ(copy, Addr("sctp", *AddrPort::Parse("10.0.0.1:9")));
  EXPECT_EQ(Addr().String(), "<nil>");
  EXPECT_TRUE(Addr().IsEmpty());
}

}  // namespace
}  // namespace ferrox::common::net
