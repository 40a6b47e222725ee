// Real Shadowsocks clients through our server to a local echo, byte for byte: shadowsocks-libev's
// ss-tunnel (TCP and UDP) for every method it speaks, and v2ray's Shadowsocks outbound for its
// three AEAD methods.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "listener/shadowsocks_fixture.hpp"

namespace ferrox::listener {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;

struct Peer {
  const char* method;  // the peer's name for it
  const char* ours;
};

std::string ParamName(const ::testing::TestParamInfo<Peer>& info) {
  std::string s = info.param.method;
  for (char& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// Bytes through a plain TCP forwarder at `port` (whose far end is our server) must come back.
Task<void> EchoPlain(uint16_t port) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(port));
  EXPECT_TRUE(c.has_value());
  if (c) co_await test::ExpectEcho(*c, port);
}

// One datagram through a plain UDP forwarder at `port` must come back unchanged.
Task<bool> EchoPlainDatagram(uint16_t port) {
  auto udp = *net::UdpConn::Listen(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
  co_return co_await EchoOne(net::packet::NewEnhancePacketConn(udp), LoopbackUdp(port),
                             test::RandomPayload(1200, port));
}

// A peer client started for our server's port, the echo's port and a local port to forward from.
using StartClient = std::function<std::unique_ptr<test::PeerProcess>(uint16_t server, uint16_t echo, uint16_t local)>;

// Our server on one port for TCP and UDP (the peers take one number for both), the peer client in
// front of it, and a stream and a datagram through both to the echoes.
void ThroughOurServer(const char* method, const StartClient& start) {
  auto tunnel = DirectTunnel();
  const uint16_t port = test::FreePort();
  auto l = shadowsocks::New(tunnel, {}, Record(method, fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  CoRunner run;
  // The UDP echo on the TCP echo's port number: the peers forward both to one target. Another
  // process may hold that number for UDP: then both move to a new one.
  std::unique_ptr<ss_test::EchoServer> echo;
  std::unique_ptr<ss_test::UdpEcho> udp_echo;
  for (int i = 0; i < 20 && !(udp_echo && udp_echo->Ok()); ++i) {
    echo = std::make_unique<ss_test::EchoServer>(run.executor());
    udp_echo = std::make_unique<ss_test::UdpEcho>(run.executor(), echo->Port());
  }
  ASSERT_TRUE(udp_echo->Ok());
  const uint16_t local = test::FreePort();
  auto client = start(port, echo->Port(), local);
  ASSERT_TRUE(client->WaitForPort(local)) << client->Output();
  run.Run(EchoPlain(local));
  EXPECT_TRUE(run.Run(EchoPlainDatagram(local)));
  client->Stop();
  CloseAndWait(*l);
}

const Peer kLibevMethods[] = {
    {"aes-128-gcm", "aes-128-gcm"},   {"aes-192-gcm", "aes-192-gcm"},
    {"aes-256-gcm", "aes-256-gcm"},   {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
    {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
    {"rc4-md5", "rc4-md5"},           {"aes-128-cfb", "aes-128-cfb"},
    {"aes-192-cfb", "aes-192-cfb"},   {"aes-256-cfb", "aes-256-cfb"},
    {"aes-128-ctr", "aes-128-ctr"},   {"aes-192-ctr", "aes-192-ctr"},
    {"aes-256-ctr", "aes-256-ctr"},   {"chacha20", "chacha20"},
    {"chacha20-ietf", "chacha20-ietf"},
};

class LibevClient : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("ss-tunnel");
  }
};
INSTANTIATE_TEST_SUITE_P(Methods, LibevClient, ::testing::ValuesIn(kLibevMethods), ParamName);

TEST_P(LibevClient, SsTunnelThroughOurServerTcpAndUdp) {
  ThroughOurServer(GetParam().ours, [&](uint16_t server, uint16_t echo, uint16_t local) {
    return std::make_unique<test::PeerProcess>(std::vector<std::string>{
        "ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(server), "-b", "127.0.0.1", "-l", std::to_string(local),
        "-L", fmt::format("127.0.0.1:{}", echo), "-k", std::string(testing::kPassword), "-m", GetParam().method, "-u"});
  });
}

const Peer kV2rayMethods[] = {
    {"aes-128-gcm", "aes-128-gcm"},
    {"aes-256-gcm", "aes-256-gcm"},
    {"chacha20-poly1305", "chacha20-ietf-poly1305"},
};

class V2rayClient : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("v2ray");
  }
};
INSTANTIATE_TEST_SUITE_P(Methods, V2rayClient, ::testing::ValuesIn(kV2rayMethods), ParamName);

TEST_P(V2rayClient, OutboundThroughOurServerTcpAndUdp) {
  test::TempDir dir;
  ThroughOurServer(GetParam().ours, [&](uint16_t server, uint16_t echo, uint16_t local) {
    const std::string config = dir.Write(
        "v2ray.json",
        fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
                    R"("protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp,udp"}}}}],)"
                    R"("outbounds":[{{"protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1",)"
                    R"("port":{},"method":"{}","password":"{}"}}]}}}}]}})",
                    local, echo, server, GetParam().method, testing::kPassword));
    return std::make_unique<test::PeerProcess>(std::vector<std::string>{"v2ray", "-config", config});
  });
}

}  // namespace
}  // namespace ferrox::listener
