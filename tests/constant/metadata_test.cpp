/*
 * Tests the record that describes one connection: how its target is set from text or from an
 * address, how it is viewed, copied, swapped and written as JSON. A target is held as a Host name,
 * a DstIP, or both, and much of what is checked is which of the two a call sets, clears or
 * prefers. FromTexts builds the usual starting record by setting the source directly and sending
 * the destination through SetRemoteAddress. Fields are often filled beforehand, so that a call
 * which should replace or keep them can be told apart from one that does nothing.
 */
#include "constant/metadata.hpp"

#include <gtest/gtest.h>

namespace ferrox::constant {
namespace {

using common::net::Addr;
using common::net::AddrPort;
using common::net::IPAddr;

MetadataPtr FromTexts(std::string_view src, std::string_view dst) {
  auto m = std::make_shared<Metadata>();
  auto ap = AddrPort::Parse(src);
  EXPECT_TRUE(ap) << src;
  m->SrcIP = ap->addr;
  m->SrcPort = ap->port;
  EXPECT_TRUE(m->SetRemoteAddress(dst).ok()) << dst;
  return m;
}

TEST(Metadata, SourceDetailAndRemoteAddress) {
  struct Case {
    const char* src;
    const char* dst;
    std::string process;
    uint32_t uid;
    Type type;
    const char* detail;
    const char* remote;
  };
  // The brackets after the source hold what is known of the process, and a uid of 0 counts as not
  // known: uid 0 gives "(client.exe)", an empty process with uid 33 gives "(uid=33)", and neither
  // gives no brackets. An inner connection prints "ferrox" whatever its source, process and uid
  // are. A mapped IPv4 target prints as plain IPv4.
  const Case cases[] = {
      {"192.168.1.5:50000", "example.com:443", "client.exe", 0, Type::kHTTP, "192.168.1.5:50000(client.exe)",
       "example.com:443"},
      {"192.168.1.5:50000", "10.0.0.1:80", "curl", 1000, Type::kSocks5, "192.168.1.5:50000(curl, uid=1000)",
       "10.0.0.1:80"},
      {"[fe80::1%eth0]:1234", "[2001:db8::1]:443", "", 33, Type::kTun, "[fe80::1%eth0]:1234(uid=33)",
       "[2001:db8::1]:443"},
      {"127.0.0.1:7", "[::ffff:10.1.2.3]:8080", "", 0, Type::kRedir, "127.0.0.1:7", "10.1.2.3:8080"},
      {"127.0.0.1:7", "example.com:53", "dns.exe", 5, Type::kInner, "ferrox", "example.com:53"},
  };
  for (const auto& c : cases) {
    auto m = FromTexts(c.src, c.dst);
    m->Process = c.process;
    m->Uid = c.uid;
    m->Type = c.type;
    EXPECT_EQ(m->SourceDetail(), c.detail) << c.src;
    EXPECT_EQ(m->RemoteAddress(), c.remote) << c.dst;
  }

  Metadata unset;
  EXPECT_EQ(unset.SourceAddress(), "invalid IP:0");
  EXPECT_EQ(unset.String(), "<nil>");
  EXPECT_EQ(unset.RemoteAddress(), "<nil>:0");
  EXPECT_FALSE(unset.Valid());
  EXPECT_FALSE(unset.SourceValid());
  // Without a DstIP the type falls back to domain name, even though Host is empty too. AddrType()
  // alone therefore does not tell whether there is a target; Valid() does.
  EXPECT_EQ(unset.AddrType(), kAtypDomainName);
  EXPECT_FALSE(unset.UDPAddr());

  // A host text with a colon (an IPv6 literal kept as host) is bracketed.
  Metadata v6host;
  v6host.Host = "::1";
  v6host.DstPort = 53;
  EXPECT_EQ(v6host.RemoteAddress(), "[::1]:53");
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    const char* in;
    const char* host;
    const char* ip;  // String() of DstIP
    uint16_t port;
  };
  // The port is read as decimal and must fit 16 bits. Both 99999 and "0x50" give 0 without an
  // error, and the latter is not read as hexadecimal 80. A name keeps its case, and ":80" succeeds
  // with neither a name nor an address.
  const Case ok[] = {
      {"[::ffff:10.1.2.3]:8080", "", "10.1.2.3", 8080},
      {"10.0.0.1:99999", "", "10.0.0.1", 0},  // a bad port is taken as 0
      {"example.com:0x50", "example.com", "invalid IP", 0},
      {"Example.COM:80", "Example.COM", "invalid IP", 80},
      {"[fe80::1%eth0]:53", "", "fe80::1%eth0", 53},
      {":80", "", "invalid IP", 80},
  };
  for (const auto& c : ok) {
    Metadata m;
    m.Host = "old";
    m.DstIP = IPAddr::V4(9, 9, 9, 9);
    ASSERT_TRUE(m.SetRemoteAddress(c.in).ok()) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstIP.String(), c.ip) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }
  EXPECT_TRUE(FromTexts("1.1.1.1:1", "[::ffff:10.1.2.3]:8080")->DstIP.Is4());

  // The three fail for different reasons: no port, an IPv6 literal without brackets, and a bracket
  // that is not closed. Host and DstPort must stay as they were, so the text has to be split
  // before anything is written.
  for (const char* bad : {"10.0.0.1", "::1:80", "[::1"}) {
    Metadata m;
    m.Host = "keep";
    m.DstPort = 7;
    Error err = m.SetRemoteAddress(bad);
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_EQ(m.Host, "keep");
    EXPECT_EQ(m.DstPort, 7);
  }
  Metadata m;
  EXPECT_EQ(m.SetRemoteAddress("10.0.0.1").Message(), "address 10.0.0.1: missing port in address");
}

TEST(Metadata, SetRemoteAddr) {
  Metadata m;
  // An empty address is accepted and leaves the record without a target, so a caller sees success
  // and has to ask Valid().
  EXPECT_TRUE(m.SetRemoteAddr(Addr()).ok());
  EXPECT_FALSE(m.Valid());

  m.Host = "kept.example";
  ASSERT_TRUE(m.SetRemoteAddr(Addr::Udp(*AddrPort::Parse("[::ffff:1.2.3.4]:53"))).ok());
  EXPECT_EQ(m.DstIP, IPAddr::V4(1, 2, 3, 4));  // unmapped
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(m.Host, "kept.example");  // the address step leaves Host as it was

  Metadata d;
  d.DstIP = IPAddr::V4(5, 5, 5, 5);
  ASSERT_TRUE(d.SetRemoteAddr(Addr("tcp", "example.org", 443)).ok());
  EXPECT_EQ(d.Host, "example.org");
  EXPECT_EQ(d.DstIP, IPAddr::V4(5, 5, 5, 5));  // the host step leaves DstIP as it was
  EXPECT_EQ(d.DstPort, 443);

  // Port 0 skips the endpoint step: the text form "1.2.3.4:0" is parsed instead.
  Metadata z;
  z.Host = "gone";
  ASSERT_TRUE(z.SetRemoteAddr(Addr::Tcp(*AddrPort::Parse("1.2.3.4:0"))).ok());
  EXPECT_EQ(z.Host, "");
  EXPECT_EQ(z.DstIP, IPAddr::V4(1, 2, 3, 4));
  // …and a named endpoint without a port has no port in its text.
  EXPECT_EQ(z.SetRemoteAddr(Addr("unix", "/run/s.sock", 0)).Message(),
            "address /run/s.sock: missing port in address");
}

TEST(Metadata, DerivedViews) {
  // The source is given as IPv4 mapped into IPv6, and SourceAddrPort() must show it as plain IPv4.
  auto m = FromTexts("[::ffff:192.168.0.2]:5000", "[2001:db8::1]:443");
  EXPECT_EQ(m->SourceAddrPort().String(), "192.168.0.2:5000");
  EXPECT_EQ(m->AddrPort().String(), "[2001:db8::1]:443");
  EXPECT_EQ(m->AddrType(), kAtypIPv6);
  EXPECT_TRUE(m->SourceValid());
  EXPECT_FALSE(m->UDPAddr());  // a tcp record has none even with DstIP set
  // The record starts as tcp. Changing the network is enough to make the same DstIP and port
  // available as a UDP address.
  m->NetWork = NetWork::kUDP;
  ASSERT_TRUE(m->UDPAddr());
  EXPECT_EQ(m->UDPAddr()->String(), "[2001:db8::1]:443");
  EXPECT_EQ(m->UDPAddr()->Network(), "udp");
  EXPECT_EQ(FromTexts("1.1.1.1:1", "8.8.8.8:53")->AddrType(), kAtypIPv4);
  EXPECT_EQ(FromTexts("1.1.1.1:1", "dns.google:53")->AddrType(), kAtypDomainName);

  m->Host = "h";
  EXPECT_EQ(m->RuleHost(), "h");
  // A sniffed name wins over Host for rule matching. Host itself is not overwritten, and it is
  // used again when SniffHost is empty.
  m->SniffHost = "sniffed";
  EXPECT_EQ(m->RuleHost(), "sniffed");
}

TEST(Metadata, CloneAndPure) {
  auto m = FromTexts("10.0.0.2:1000", "10.0.0.1:80");
  // Host is set beside the address, giving a record with both, which is the case where Pure() has
  // to choose between them.
  m->Host = "mapped.example";
  m->DstGeoIP = std::vector<std::string>{"cn"};

  // Normal and fake-ip records dial as they are.
  for (DNSMode mode : {DNSMode::kNormal, DNSMode::kFakeIP}) {
    m->DNSMode = mode;
    // The pointers are compared, so this asks for the same object and not an equal copy.
    EXPECT_EQ(m->Pure(), m);
  }
  // Mapped and hosts records with an address dial the address.
  for (DNSMode mode : {DNSMode::kMapping, DNSMode::kHosts}) {
    m->DNSMode = mode;
    MetadataPtr pure = m->Pure();
    // Pure() must drop the name in a copy. Clearing it in place would lose the name from the
    // original record, which is checked at the end of the round.
    EXPECT_NE(pure, m);
    EXPECT_EQ(pure->Host, "");
    EXPECT_EQ(pure->DstIP, m->DstIP);
    EXPECT_EQ(pure->DstGeoIP, m->DstGeoIP);
    EXPECT_EQ(m->Host, "mapped.example");
  }
  // Redir-host without an address is the record itself.
  m->DstIP = {};
  EXPECT_EQ(m->Pure(), m);

  MetadataPtr clone = m->Clone();
  clone->Host = "other";
  EXPECT_EQ(m->Host, "mapped.example");
  EXPECT_EQ(clone->Pure(), clone);  // a clone is itself shared-owned
}

TEST(Metadata, SwapSrcDst) {
  auto m = FromTexts("10.0.0.2:1000", "10.0.0.1:80");
  m->SrcIPASN = "AS1";
  m->DstIPASN = "AS2";
  // SrcGeoIP is left unset on purpose of the check: after the swap "us" is on the source side and
  // the destination side is unset, which a plain copy would not give. Host has no source
  // counterpart and stays.
  m->DstGeoIP = std::vector<std::string>{"us"};
  m->Host = "stays";
  m->SwapSrcDst();
  EXPECT_EQ(m->SrcIP.String(), "10.0.0.1");
  EXPECT_EQ(m->DstIP.String(), "10.0.0.2");
  EXPECT_EQ(m->SrcPort, 80);
  EXPECT_EQ(m->DstPort, 1000);
  EXPECT_EQ(m->SrcIPASN, "AS2");
  EXPECT_EQ(m->DstIPASN, "AS1");
  EXPECT_EQ(m->SrcGeoIP, std::vector<std::string>{"us"});
  EXPECT_FALSE(m->DstGeoIP);
  EXPECT_EQ(m->Host, "stays");
}

TEST(Metadata, JSON) {
  // The defaults fix the empty forms: an unset geo list is null, an invalid IP is an empty string,
  // and ports are strings while uid and dscp are numbers. The text is compared whole, so key order
  // counts as well.
  EXPECT_EQ(Metadata().MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");

  auto m = FromTexts("[fe80::2%eth0]:50000", "example.com:443");
  m->NetWork = NetWork::kUDP;
  m->Type = Type::kSocks5;
  // Set after the name was parsed, so the record carries host and destinationIP together and both
  // must be written.
  m->DstIP = IPAddr::V4(93, 184, 216, 34);
  // A list that is set but empty must print as [], apart from the null of an unset one.
  m->SrcGeoIP = std::vector<std::string>{};
  m->DstGeoIP = std::vector<std::string>{"us", "eu"};
  m->SrcIPASN = "";
  m->DstIPASN = "AS15133 Edgecast";
  m->InIP = IPAddr::V4(127, 0, 0, 1);
  m->InPort = 7890;
  m->InName = "DEFAULT-MIXED";
  m->InUser = "alice";
  m->DNSMode = DNSMode::kFakeIP;
  m->Uid = 1000;
  m->Process = "curl";
  m->ProcessPath = "/usr/bin/curl";
  m->SpecialProxy = "<direct>";
  m->SpecialRules = "sub&rules";
  m->RemoteDst = "93.184.216.34";
  m->DSCP = 46;
  // This field has no key in the expected text, so setting it shows that it stays out of the JSON.
  m->RawSrcAddr = Addr::Udp(*AddrPort::Parse("1.2.3.4:5"));
  m->SniffHost = "sniffed.example";
  EXPECT_EQ(m->MarshalJSON(),
            R"({"network":"udp","type":"Socks5","sourceIP":"fe80::2%eth0","destinationIP":"93.184.216.34",)"
            R"("sourceGeoIP":[],"destinationGeoIP":["us","eu"],"sourceIPASN":"","destinationIPASN":"AS15133 Edgecast",)"
            R"("sourcePort":"50000","destinationPort":"443","inboundIP":"127.0.0.1","inboundPort":"7890",)"
            R"("inboundName":"DEFAULT-MIXED","inboundUser":"alice","host":"example.com","dnsMode":"fake-ip",)"
            R"("uid":1000,"process":"curl","processPath":"/usr/bin/curl","specialProxy":"\u003cdirect\u003e",)"
            R"("specialRules":"sub\u0026rules","remoteDestination":"93.184.216.34","dscp":46,)"
            R"("sniffHost":"sniffed.example"})");

  // Out-of-table enumeration values keep their fallback texts in JSON.
  Metadata odd;
  odd.NetWork = static_cast<NetWork>(7);
  odd.Type = static_cast<Type>(99);
  odd.DNSMode = static_cast<DNSMode>(9);
  const std::string json = odd.MarshalJSON();
  EXPECT_NE(json.find(R"("network":"invalid","type":"Unknown")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("dnsMode":"unknown")"), std::string::npos) << json;
}

}  // namespace
}  // namespace ferrox::constant
