/*
 * Tests the decoding step that comes before the parse proper: YAML text is laid over a struct of
 * defaults, and malformed values are refused with the path of their key. Whole results are
 * compared as JSON with stored files, which catches a change in any written field. Smaller tests
 * look at single fields to pin down one rule at a time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/raw_config.hpp"

namespace ferrox::config {
namespace {

// Trailing newlines are cut because the JSON writer ends without one while a stored text file may
// end with some. A file that can't be opened gives an empty string, not an error.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(FERROX_TEST_DATA_DIR) + "/config/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The JSON form is the front end's view of the file: byte for byte, quirks included ("rule",
// the experimental field names, "AutoDetectInterface", the omitted TUN and TUIC keys).
TEST(RawConfig, EmptyFileYieldsTheDefaultsByteForByte) {
  const std::string golden = ReadData("default.json");
  EXPECT_EQ(MarshalRawConfigJSON(DefaultRawConfig()), golden);
  // Empty text, a lone newline and a lone comment hold no keys, so they must decode without error
  // and leave the defaults untouched.
  for (const char* empty : {"", "\n", "# only a comment\n"}) {
    auto raw = UnmarshalRawConfig(empty);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(MarshalRawConfigJSON(*raw), golden) << "input: " << empty;
  }
}

TEST(RawConfig, FullExampleJSONForm) {
  auto raw = UnmarshalRawConfig(ReadData("full.yaml"));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(MarshalRawConfigJSON(*raw), ReadData("full.json"));
}

TEST(RawConfig, PresentKeyReplacesItsDefaultWhole) {
  auto raw = UnmarshalRawConfig(R"(
lan-allowed-ips: []
dns:
  enable: true
  default-nameserver: [1.1.1.1]
tun:
  dns-hijack: []
sniffer:
  sniff:
    TLS: {ports: [443]}
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  // An empty list in the file counts as given and clears the default; only an absent key keeps it.
  EXPECT_TRUE(raw->LanAllowedIPs.empty());
  EXPECT_TRUE(raw->Tun.DNSHijack.empty());
  EXPECT_EQ(raw->DNS.DefaultNameserver, std::vector<std::string>{"1.1.1.1"});
  // Keys the section leaves out keep their defaults.
  EXPECT_TRUE(raw->DNS.Enable);
  // Sections are merged key by key, so setting two keys under dns leaves the default server list
  // alone, while a list that is given is replaced as a whole.
  EXPECT_EQ(raw->DNS.NameServer, DefaultRawConfig().DNS.NameServer);
  EXPECT_EQ(raw->DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_TRUE(raw->Tun.AutoRoute);
  // A sniff entry that gives only ports leaves its override absent, not false.
  ASSERT_TRUE(raw->Sniffer.Sniff.contains("TLS"));
  EXPECT_FALSE(raw->Sniffer.Sniff.at("TLS").OverrideDest.has_value());
}

TEST(RawConfig, EnumerationsReadInAnyCase) {
  auto raw = UnmarshalRawConfig("mode: Global\nlog-level: WARNING\nfind-process-mode: ALWAYS\ntun: {stack: system}\n"
                                "dns: {enhanced-mode: FAKE-IP, fake-ip-filter-mode: Rule}\n");
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->Mode, tunnel::TunnelMode::kGlobal);
  EXPECT_EQ(raw->LogLevel, log::LogLevel::kWarning);
  EXPECT_EQ(raw->FindProcessMode, tunnel::FindProcessMode::kAlways);
  EXPECT_EQ(raw->Tun.Stack, constant::TUNStack::kSystem);
  EXPECT_EQ(raw->DNS.EnhancedMode, constant::DNSMode::kFakeIP);
  EXPECT_EQ(raw->DNS.FakeIPFilterMode, constant::FilterMode::kRule);
}

TEST(RawConfig, DecodeErrors) {
  // The error names the full key path, with an index for list items: 'tun.stack', 'tunnels[0]'.
  // Tunnel networks, unlike the enumerations above, are case-sensitive, so TCP is refused. A
  // prefix needs its slash even for one address, and a tunnel target needs its port.
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"port: [", "invalid YAML: yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {"mode: fast", "cannot parse 'mode' as TunnelMode: invalid mode"},
      {"log-level: loud", "cannot parse 'log-level' as LogLevel: invalid log-level"},
      {"find-process-mode: never", "cannot parse 'find-process-mode' as FindProcessMode: invalid find process mode"},
      {"tun: {stack: lwip}", "cannot parse 'tun.stack' as TUNStack: invalid tun stack"},
      {"lan-allowed-ips: [10.0.0.1]", R"(cannot parse 'lan-allowed-ips[0]' as Prefix: "10.0.0.1" is not a prefix: no "/")"},
      {"tunnels: [\"tcp,127.0.0.1:1\"]", "cannot parse 'tunnels[0]' as value: invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels: [\"TCP,127.0.0.1:1,1.1.1.1:2\"]", "cannot parse 'tunnels[0]' as value: invalid tunnel network TCP"},
      {"tunnels: [\"tcp,127.0.0.1:1,1.1.1.1\"]",
       "cannot parse 'tunnels[0]' as value: invalid tunnel target or address 1.1.1.1"},
  };
  for (const Case& c : cases) {
    auto raw = UnmarshalRawConfig(c.yaml);
    ASSERT_FALSE(raw) << c.yaml;
    EXPECT_EQ(raw.error().Message(), c.error) << c.yaml;
  }
}

TEST(RawConfig, TunnelTextForm) {
  // Fields are split at commas and trimmed, then the network is split at "/", so ' tcp/udp ' gives
  // two entries. The fourth field, the proxy, may be left out and is then empty.
  auto raw = UnmarshalRawConfig("tunnels: [' tcp/udp , 127.0.0.1:53 , 8.8.8.8:53 ', 'udp,[::1]:1,h:2,p']");
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_EQ(raw->Tunnels->size(), 2u);
  const RawTunnel& a = (*raw->Tunnels)[0];
  EXPECT_EQ(a.Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(a.Address, "127.0.0.1:53");
  EXPECT_EQ(a.Target, "8.8.8.8:53");
  EXPECT_EQ(a.Proxy, "");
  EXPECT_EQ((*raw->Tunnels)[1].Proxy, "p");
}

}  // namespace
}  // namespace ferrox::config
