// The wireguard proxy type: what construction refuses, the configuration text handed to the
// device, and what its first dial puts on the wire (reserved bytes, the obfuscated format), seen by
// a UDP server of the test standing in for the peer.
#include "adapter/outbound/wireguard.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "adapter/parser.hpp"
#include "common/convert/base64.hpp"
#include "common/yaml/value.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/udp_server.hpp"
#include "transport/wireguard/noise.hpp"

namespace ferrox::adapter::outbound {
namespace {

namespace wg = transport::wireguard;

std::string B64Key() {
  // Only the private half is used; its 32 bytes are encoded in the standard Base64 alphabet.
  const wg::KeyPair k = wg::KeyPair::Generate();
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.priv.data()), 32),
                                       common::convert::Base64Alphabet::kStd);
}

const std::string kPriv = B64Key();
// This comes from a second, unrelated pair, so it is not the public key of kPriv. It serves as a
// peer key because the tests here need no completed handshake. Both keys are new in each run, so
// expected texts must be derived from them and cannot be written out.
const std::string kPub = B64Key();

// The extra text is passed as an argument, so its own braces reach the YAML as they are: {jc: 4}
// needs no doubling here. Text that a caller first builds with fmt::format does need doubled
// braces. It must hold at least one key, since it follows a comma.
std::string Entry(const std::string& extra, const std::string& server = "127.0.0.1", int port = 51820) {
  return fmt::format("{{name: wg, type: wireguard, server: '{}', port: {}, private-key: '{}', public-key: '{}', {}}}",
                     server, port, kPriv, kPub, extra);
}

// Parsed as the proxy parser does (its refusals included), kept as the WireGuard adapter itself.
Result<std::shared_ptr<WireGuard>> Make(const std::string& yaml) {
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << v.error().Message();
  // The parsed proxy is dropped and only its refusal is kept. The entry is then decoded a second
  // time to get the concrete WireGuard type, whose GenIpcConf and StackMtu the tests call
  // directly.
  if (auto p = ParseProxy(*v, {}); !p) return p.error();
  const common::structure::Decoder d(
      common::structure::DecoderOptions{"proxy", /*WeakTypes=*/true, common::structure::UnderscoreToHyphen});
  WireGuardOption o;
  if (auto st = d.Decode(*v, &o); !st) return st.error();
  return NewWireGuard(o);
}

// An empty string means that construction succeeded, so callers must treat it as the absence of an
// error and not as a match.
std::string ErrorOf(const std::string& yaml) {
  auto w = Make(yaml);
  return w ? "" : w.error().Message();
}

TEST(WireGuardAdapter, ConstructionRefusals) {
  struct Case {
    std::string yaml;
    std::string err;  // a prefix of the error
  };
  // The positional {0} puts the same key into both peers. The second peer lacks allowed-ips and
  // also has a reserved value of two bytes. The expected error is the missing allowed_ips for peer
  // 1, which fixes two things: peers are numbered from 0, and this check comes before the length
  // check.
  const std::string peers2 = fmt::format(
      "peers: [{{server: 127.0.0.1, port: 1, public-key: '{0}', allowed-ips: ['0.0.0.0/0']}}, "
      "{{server: 127.0.0.1, port: 2, public-key: '{0}', reserved: [1, 2]}}]",
      kPub);
  const Case cases[] = {
      {Entry("ip: 10.0.0.2, reserved: [1, 2]"), "invalid reserved value, required 3 bytes, got 2"},
      {Entry("ip: 10.0.0.2, " + peers2), "missing allowed_ips for peer 1"},
      {Entry(fmt::format("ip: 10.0.0.2, peers: [{{public-key: '{}', allowed-ips: ['::/0'], reserved: [1, 2, 3, 4]}}]",
                         kPub)),
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {Entry("mtu: 1400"), "missing local address"},
      {Entry("ip: 10.0.0.300"), "ip address parse error: "},
      {Entry("ipv6: 'fd00::g'"), "ipv6 address parse error: "},
      {fmt::format("{{name: wg, type: wireguard, server: 127.0.0.1, port: 1, ip: 10.0.0.2, private-key: '!!', "
                   "public-key: '{}'}}",
                   kPub),
       "decode private key: "},
      {fmt::format("{{name: wg, type: wireguard, server: 127.0.0.1, port: 1, ip: 10.0.0.2, private-key: '{}', "
                   "public-key: '!!'}}",
                   kPriv),
       "decode peer public key: "},
  };
  for (const Case& c : cases) {
    const std::string got = ErrorOf(c.yaml);
    // rfind with position 0 tests for a prefix, leaving the detail after it free. An empty
    // expected prefix would match any text, which is why the next check demands that both strings
    // hold something.
    EXPECT_EQ(got.rfind(c.err, 0), 0u) << c.yaml << "\n  got: " << got;
    EXPECT_FALSE(c.err.empty() || got.empty());
  }
}

TEST(WireGuardAdapter, LocalPrefixes) {
  WireGuardOption o;
  o.Ip = "10.0.0.2";
  o.Ipv6 = "fd00::2";
  // An address without a length becomes a host prefix, /32 for IPv4 and /128 for IPv6, with IPv4
  // first. A length that is given is kept, and the prefixes follow the option's current fields, as
  // the second call shows.
  auto p = o.Prefixes();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].String(), "10.0.0.2/32");
  EXPECT_EQ((*p)[1].String(), "fd00::2/128");
  o.Ip = "10.0.0.0/24";
  EXPECT_EQ((*o.Prefixes())[0].String(), "10.0.0.0/24");
}

// Entries carry keys in Base64 while the device text carries them in hex. Each byte becomes two
// lowercase digits, so 10 gives 0a and the leading zero is not lost.
std::string Hex(std::string_view b64) {
  auto raw = *common::convert::Base64Decode(b64, common::convert::Base64Alphabet::kStd);
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

TEST(WireGuardAdapter, ConfigurationText) {
  struct Case {
    std::string extra;
    std::vector<std::string> lines;
  };
  const std::string priv = "private_key=" + Hex(kPriv);
  const std::string pub = "public_key=" + Hex(kPub);
  const Case cases[] = {
      {"ip: 10.0.0.2, ipv6: 'fd00::2', persistent-keepalive: 25",
       {priv, pub, "endpoint=127.0.0.1:51820", "allowed_ip=0.0.0.0/0", "allowed_ip=::/0",
        "persistent_keepalive_interval=25"}},
      {"ip: 10.0.0.2", {priv, pub, "endpoint=127.0.0.1:51820", "allowed_ip=0.0.0.0/0"}},
      {"ipv6: 'fd00::2', amnezia-wg-option: {jc: 4}",
       {priv, "jc=4", pub, "endpoint=127.0.0.1:51820", "allowed_ip=::/0"}},
      {"ip: 10.0.0.2, amnezia-wg-option: {jc: 4, jmin: 10, jmax: 20, s1: 8, h1: '5-9', i1: '<b 0x01>', itime: 60}",
       {priv, "jc=4", "jmin=10", "jmax=20", "s1=8", "h1=5-9", "i1=<b 0x01>", "itime=60", pub,
        "endpoint=127.0.0.1:51820", "allowed_ip=0.0.0.0/0"}},
      {fmt::format("ip: 10.0.0.2, persistent-keepalive: 5, peers: [{{server: '::1', port: 7, public-key: '{}', "
                   "pre-shared-key: '{}', allowed-ips: ['10.1.0.0/16', '10.2.0.0/16']}}]",
                   kPub, kPriv),
       {priv, pub, "endpoint=[::1]:7", "preshared_key=" + Hex(kPriv), "allowed_ip=10.1.0.0/16",
        "allowed_ip=10.2.0.0/16", "persistent_keepalive_interval=5"}},
  };
  testing::CoRunner run;
  for (const Case& c : cases) {
    auto w = Make(Entry(c.extra));
    ASSERT_TRUE(w) << c.extra << ": " << w.error().Message();
    // The flag selects the full text (false) or only the changes (true). The full text has to be
    // produced first, as it is what the later call is measured against.
    auto text = run.Run((*w)->GenIpcConf(context::Context::Background(), false));
    ASSERT_TRUE(text) << text.error().Message();
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(*text, want) << c.extra;
    // Nothing changed since: the update-only text is empty.
    auto update = run.Run((*w)->GenIpcConf(context::Context::Background(), true));
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, "");
    // No case sets an mtu, so 1408 is the default.
    EXPECT_EQ((*w)->StackMtu(), 1408u);
    EXPECT_TRUE((*w)->IsL3Protocol(*test::Dest("10.0.0.1:80")));
  }
}

// What the peer's port receives on the first dial (which itself fails: nobody answers).
struct Capture {
  // Guards datagrams, which the server's handler fills while the test reads it.
  std::mutex mu;
  std::vector<std::string> datagrams;
  // Declared last so that the mutex and the vector exist before the first datagram can arrive, and
  // are destroyed only after the server. Returning nullopt sends no reply, which leaves the
  // handshake unanswered.
  test::UdpServer server{[this](std::string_view d, const sockaddr_in&) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    datagrams.emplace_back(d);
    return std::nullopt;
  }};
  // Takes the lock itself, so it must not be called by a thread already holding mu; std::mutex is
  // not recursive.
  size_t Count() {
    std::lock_guard lock(mu);
    return datagrams.size();
  }
};

Result<constant::ConnPtr> DialOnce(testing::CoRunner& run, const std::shared_ptr<WireGuard>& w) {
  return run.Run([&]() -> Task<Result<constant::ConnPtr>> {
    // The silent peer never completes a handshake, so this deadline is what ends the dial. Half a
    // second per call keeps the tables of cases quick.
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(500));
    auto r = co_await test::Dial(w, test::Dest("10.9.9.9:80"), ctx);
    cancel();
    co_return r;
  }());
}

TEST(WireGuardAdapter, FirstDialPutsReservedBytesOrTheObfuscatedFormOnTheWire) {
  struct Case {
    std::string extra;
    size_t datagrams;  // up to and including the first initiation
    std::function<void(const std::vector<std::string>&)> check;
  };
  const Case cases[] = {
      {"ip: 10.0.0.2", 1,
       [](const auto& d) {
         ASSERT_EQ(d[0].size(), wg::kInitiationSize);
         // The first byte is the message type, 1 for a handshake initiation, and the next three
         // are the reserved bytes, zero when not configured. The explicit length of 4 is needed
         // because the literal would otherwise end at its first zero byte.
         EXPECT_EQ(d[0].substr(0, 4), std::string("\x01\x00\x00\x00", 4));
       }},
      {"ip: 10.0.0.2, reserved: 'AQID'", 1,
       [](const auto& d) { EXPECT_EQ(d[0].substr(0, 4), std::string("\x01\x01\x02\x03", 4)); }},
      // A listed peer's own triple goes to that peer's endpoint ({port}: the capturing server's).
      {fmt::format("ip: 10.0.0.2, peers: [{{server: 127.0.0.1, port: {{port}}, public-key: '{}', reserved: [4, 5, 6], "
                   "allowed-ips: ['0.0.0.0/0']}}]",
                   kPub),
       1, [](const auto& d) { EXPECT_EQ(d[0].substr(0, 4), std::string("\x01\x04\x05\x06", 4)); }},
      // The obfuscated device never rewrites bytes 1..3, and a junk count alone sends no junk.
      {"ip: 10.0.0.2, reserved: [1, 2, 3], amnezia-wg-option: {jc: 4}", 1,
       [](const auto& d) {
         ASSERT_EQ(d[0].size(), wg::kInitiationSize);
         EXPECT_EQ(d[0].substr(0, 4), std::string("\x01\x00\x00\x00", 4));
       }},
      {"ip: 10.0.0.2, amnezia-wg-option: {jc: 2, jmin: 10, jmax: 20, s1: 8, h1: '7', i1: '<b 0xc0ffee>'}", 4,
       [](const auto& d) {
         // Four datagrams are expected in order: the i1 packet, two junk packets (jc: 2) of 10 to
         // 20 bytes, then the initiation.
         EXPECT_EQ(d[0], "\xc0\xff\xee");
         for (size_t k = 1; k < 3; ++k) EXPECT_TRUE(d[k].size() >= 10 && d[k].size() <= 20) << d[k].size();
         ASSERT_EQ(d[3].size(), 8 + wg::kInitiationSize);
         // The s1 setting puts 8 bytes of padding in front, so the message starts at offset 8.
         // There h1 replaces the usual type: 7 as a little-endian 32-bit number is 07 00 00 00.
         EXPECT_EQ(d[3].substr(8, 4), std::string("\x07\x00\x00\x00", 4));
       }},
  };
  testing::CoRunner run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Capture cap;
    std::string extra = c.extra;
    // The port is known only once the capturing server is open, so the table holds a placeholder
    // of six characters that is filled in here.
    if (auto at = extra.find("{port}"); at != std::string::npos) {
      extra.replace(at, 6, std::to_string(cap.server.Port()));
    }
    auto w = Make(Entry(extra, "127.0.0.1", cap.server.Port()));
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_FALSE(DialOnce(run, *w));
    // The datagrams may be recorded after the dial has given up, so the count is polled. It may
    // also exceed the expected number; the checks look only at the first ones.
    ASSERT_TRUE(testing::WaitFor([&] { return cap.Count() >= c.datagrams; }));
    // Held during the check because the server may still append, which could move the vector's
    // storage while it is being read.
    std::lock_guard lock(cap.mu);
    c.check(cap.datagrams);
    (*w)->Close();
  }
}

TEST(WireGuardAdapter, RejectedConfigurationIsKeptForLaterDials) {
  testing::CoRunner run;
  struct Case {
    std::string extra;
    std::string err;
  };
  // These entries pass construction; the refusal comes only when the device is set up by a dial.
  // In the second case the ranges share 150 to 200, and in the third the lower junk size of 80
  // exceeds the upper of 70.
  const Case cases[] = {
      {fmt::format("ip: 10.0.0.2, peers: [{{server: 127.0.0.1, port: 9, public-key: '{}', allowed-ips: ['10.0.0.0/99']}}]",
                   kPub),
       "setup wireguard: invalid allowed_ip: "},
      {"ip: 10.0.0.2, amnezia-wg-option: {h1: '100-200', h2: '150-300'}", "setup wireguard: h1 overlaps h2"},
      {"ip: 10.0.0.2, amnezia-wg-option: {jmin: 80, jmax: 70}", "setup wireguard: jmin is greater than jmax"},
      {"ip: 10.0.0.2, amnezia-wg-option: {i1: '<x 1>'}", "setup wireguard: invalid i1: unknown tag <x 1>"},
  };
  for (const Case& c : cases) {
    auto w = Make(Entry(c.extra));
    ASSERT_TRUE(w) << w.error().Message();
    // The second dial must report the same error as the first, not start over with a
    // half-configured device.
    for (int dial = 0; dial < 2; ++dial) {
      auto r = DialOnce(run, *w);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << r.error().Message();
    }
  }
}

// The user-space stack cannot send to a loopback address or to the tunnel's own address: such a
// dial (a name that resolves to loopback included) fails with an error, and the adapter goes on.
TEST(WireGuardAdapter, LoopbackAndOwnAddressesFailTheDialOnly) {
  Capture cap;
  auto w = Make(Entry("ip: 10.0.0.2, ipv6: 'fd00::2'", "127.0.0.1", cap.server.Port()));
  ASSERT_TRUE(w) << w.error().Message();
  testing::CoRunner run;
  for (const char* to : {"127.0.0.1:80", "[::1]:53", "10.0.0.2:80", "[fd00::2]:80", "localhost:80"}) {
    SCOPED_TRACE(to);
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
    auto tcp = run.Run(test::Dial(*w, test::Dest(to), ctx));
    // UDP has to fail already when the packet connection is opened, before any datagram is
    // written.
    auto udp = run.Run(test::Listen(*w, test::Dest(to, constant::NetWork::kUDP)));
    cancel();
    ASSERT_FALSE(tcp);
    ASSERT_FALSE(udp);
    // For the name only the two failures are required; the wording is compared just for literal
    // addresses.
    if (std::string_view(to) != "localhost:80") {
      EXPECT_NE(tcp.error().Message().find("is not reachable through the tunnel"), std::string::npos)
          << tcp.error().Message();
      EXPECT_NE(udp.error().Message().find("is not reachable through the tunnel"), std::string::npos)
          << udp.error().Message();
    }
  }
  EXPECT_FALSE(DialOnce(run, *w));  // an ordinary destination: nobody answers, and nothing ends
  (*w)->Close();
}

}  // namespace
}  // namespace ferrox::adapter::outbound
