// The Shadowsocks adapter: built from configuration entries (and refused with the entry's texts),
// then used against shadowsocks-libev, alone and behind simple-obfs, TCP and UDP, byte for byte.
#include "adapter/outbound/shadowsocks.hpp"

#include <gtest/gtest.h>

#include "adapter/parser.hpp"
#include "adapter/peers.hpp"
#include "common/yaml/value.hpp"
#include "support/adapter_dial.hpp"
#include "support/peer_process.hpp"

namespace ferrox::adapter::outbound {
namespace {

using test::Dest;
using test::Dial;
using test::EchoOnce;

// Checks the adapter in two ways: entries written as YAML must build or fail with an exact text,
// and built adapters must carry traffic through shadowsocks-libev programs run as child processes.
// The entry tests go through Parse and ParseProxy, while the traffic tests use Make, which fills
// the options directly. Each traffic test starts its peer, waits for the peer's port and only then
// dials an echo through it. This password is given both to Make and to the ss-server command line,
// so the two ends agree.
constexpr std::string_view kPassword = "correct horse battery";

Result<std::shared_ptr<Proxy>> Parse(const std::string& yaml) {
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << yaml;
  return ParseProxy(*v);
}

TEST(ShadowSocksAdapter, EntriesAndTheirRefusals) {
  // Left open on purpose: each case's `rest` adds the remaining keys and the closing brace.
  const std::string head = "{name: s, type: ss, server: 127.0.0.1, port: 8388, password: pw, ";
  // The cases pin some rules that are easy to break. An unknown plugin name is ignored, but an
  // unknown cipher is refused. Option keys may be in any letter case (MODE), but cipher names may
  // not (AES-128-GCM). A missing obfs mode is reported as an empty one. The 2022 cipher takes the
  // password as a base64 key of 16 bytes, which "pw" is not.
  struct Case {
    std::string rest;
    std::string error;  // empty: the entry builds
  } cases[] = {
      {"cipher: aes-128-gcm}", ""},
      {"cipher: none}", ""},
      {"cipher: rc4-md5, udp: true}", ""},
      {"cipher: aes-128-gcm, plugin: simple-obfs}", ""},  // not a plugin name: no plugin at all
      {"cipher: aes-128-gcm, plugin: obfs, plugin-opts: {mode: http, host: a.test}}", ""},
      {"cipher: aes-128-gcm, plugin: obfs, plugin-opts: {MODE: tls}}", ""},
      {"cipher: aes-128-gcm, udp-over-tcp-version: 2}", ""},
      {"cipher: AES-128-GCM}",
       "ss 127.0.0.1:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"cipher: aes-128-gcm, plugin: obfs}", "ss 127.0.0.1:8388 obfs mode error: "},
      {"cipher: aes-128-gcm, plugin: obfs, plugin-opts: {mode: websocket}}",
       "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {"cipher: aes-128-gcm, udp-over-tcp-version: 3}",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"cipher: 2022-blake3-aes-128-gcm}",
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: bad key: need 16 bytes in base64"},
      {"cipher: aes-128-gcm, plugin: kcptun}", ""},
      {"cipher: aes-128-gcm, plugin: kcptun, plugin-opts: {key: k, crypt: salsa20, conn: 2, nocomp: true}}", ""},
      {"cipher: aes-128-gcm, plugin: kcptun, plugin-opts: {sndwnd: -1}}",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcp tunnel: sndwnd may not be negative"},
  };
  for (const Case& c : cases) {
    auto p = Parse(head + c.rest);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.rest << ": " << p.error().Message();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::kShadowsocks);
      EXPECT_EQ((*p)->Addr(), "127.0.0.1:8388");
    } else {
      ASSERT_FALSE(p) << c.rest;
      EXPECT_EQ(p.error().Message(), c.error) << c.rest;
    }
  }
  // The address is quoted because of its colons, and Addr() must put it in brackets so that the
  // port can be told apart: ::1 with port 1 gives [::1]:1.
  auto v6 = Parse("{name: s, type: ss, server: '::1', port: 1, password: pw, cipher: none}");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:1");
}

// Builds the adapter without the YAML entry path. UDP is switched on for every caller, and an
// empty `obfs_mode` leaves the plugin options unset.
std::shared_ptr<ShadowSocks> Make(uint16_t port, std::string cipher, std::string plugin = "",
                                  std::string obfs_mode = "") {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::string(kPassword);
  o.Cipher = std::move(cipher);
  o.UDP = true;
  o.Plugin = std::move(plugin);
  if (!obfs_mode.empty()) o.PluginOpts = *common::yaml::Parse("{mode: " + obfs_mode + ", host: cdn.example.test}");
  return test::Made(NewShadowSocks(o));
}

class ShadowSocksAdapterPeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("ss-server");
  }
};
// Two AEAD methods and one older stream cipher, which frame their data differently on the wire.
INSTANTIATE_TEST_SUITE_P(Methods, ShadowSocksAdapterPeer,
                         ::testing::Values("aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb"),
                         [](const auto& info) {
                           std::string s = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so aes-256-gcm becomes aes_256_gcm. The cast is needed because
                           // isalnum is undefined for negative values other than EOF.
                           for (char& c : s) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return s;
                         });

// TCP to a host name and to an address, and UDP both ways, through ss-server.
TEST_P(ShadowSocksAdapterPeer, StreamsAndDatagramsThroughSsServer) {
  auto echo = test::NewEchoServer();
  test::UdpEcho udp_echo;
  const uint16_t port = test::FreePort();
  // The -u flag makes ss-server relay UDP as well as TCP; without it the datagram half of this
  // test would get no answer.
  test::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                            std::string(kPassword), "-m", GetParam(), "-u", "-t", "10"});
  // The child needs time to bind its port, and a dial made before that would be refused.
  ASSERT_TRUE(server.WaitForPort(port)) << server.Output();
  testing::CoRunner run;
  auto adapter = Make(port, GetParam());
  const std::string all = test::AllBytes();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = run.Run(Dial(adapter, Dest(fmt::format("{}:{}", host, echo->Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    // The chain holds just this adapter's name, the "ss" set in Make.
    EXPECT_EQ((*conn)->Chains(), constant::Chain{"ss"});
    EXPECT_EQ(run.Run(EchoOnce(*conn, all)), all);
    (*conn)->Close();
  }

  const auto to = test::LoopbackUdp(udp_echo.Port());
  auto pc = run.Run(test::Listen(adapter, Dest(fmt::format("127.0.0.1:{}", udp_echo.Port()), constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();
  for (const std::string& payload : {std::string("hello over udp"), test::AllBytes(4)}) {
    test::Datagram d = run.Run(test::RoundTrip(*pc, payload, to));
    EXPECT_EQ(d.data, payload);
    // The sender must be the echo's address and not that of ss-server, which shows that the source
    // carried inside the reply is what the caller gets.
    EXPECT_EQ(d.from, to.String());
  }
  (*pc)->Close();
}

TEST(ShadowSocksAdapterObfs, BothDisguisesThroughObfsServer) {
  FERROX_REQUIRE_PROGRAM("ss-server");
  FERROX_REQUIRE_PROGRAM("obfs-server");
  auto echo = test::NewEchoServer();
  const uint16_t ss_port = test::FreePort();
  test::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                            std::string(kPassword), "-m", "aes-128-gcm"});
  ASSERT_TRUE(server.WaitForPort(ss_port)) << server.Output();
  testing::CoRunner run;
  const std::string all = test::AllBytes();
  // One ss-server serves both modes, while obfs-server is started again on a new port in each pass
  // because its mode is fixed on the command line.
  for (std::string mode : {"http", "tls"}) {
    const uint16_t obfs_port = test::FreePort();
    // obfs-server runs on its own and forwards to ss-server with -r, so ss-server sees plain
    // Shadowsocks and knows nothing of the disguise.
    test::PeerProcess obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfs_port), "--obfs", mode, "-r",
                            "127.0.0.1:" + std::to_string(ss_port)});
    ASSERT_TRUE(obfs.WaitForPort(obfs_port)) << obfs.Output();
    // The same `mode` goes to both ends, and the adapter dials the port of obfs-server, not that
    // of ss-server.
    auto adapter = Make(obfs_port, "aes-128-gcm", "obfs", mode);
    auto conn = run.Run(Dial(adapter, Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
    ASSERT_TRUE(conn) << mode << ": " << conn.error().Message();
    EXPECT_EQ(run.Run(EchoOnce(*conn, all)), all) << mode;
    (*conn)->Close();
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
