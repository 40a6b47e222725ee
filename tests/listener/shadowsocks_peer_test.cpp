// Real Shadowsocks clients through our server to a local echo, byte for byte: shadowsocks-libev's
// ss-tunnel (TCP and UDP) for every method it speaks, and v2ray's Shadowsocks outbound for its
// three AEAD methods.
#include <fstream>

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
Task<void> EchoPlain(uint16_t port, size_t size = 200000) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(port));
  EXPECT_TRUE(c.has_value());
  if (!c) co_return;
  auto payload = ss_test::RandomPayload(size, port);
  std::vector<std::byte> back(payload.size());
  using namespace asio::experimental::awaitable_operators;
  auto write = [&]() -> Task<void> { EXPECT_FALSE((co_await (*c)->Write(payload)).err); };
  Error err = co_await (write() && ss_test::ReadFull(**c, back));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(back == payload);
  (*c)->Close();
}

// One datagram through a plain UDP forwarder at `port` must come back unchanged.
Task<bool> EchoPlainDatagram(uint16_t port) {
  auto udp = *net::UdpConn::Listen(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
  auto pc = net::packet::NewEnhancePacketConn(udp);
  auto payload = ss_test::RandomPayload(1200, port);
  const net::Addr to = net::Addr::Udp({*net::IPAddr::Parse("127.0.0.1"), port});
  bool echoed = false;
  for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
    EXPECT_FALSE((co_await pc->WriteTo(payload, to)).err);
    pc->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(2)));
    auto got = co_await pc->WaitReadFrom();
    if (got.err.IsTimeout()) continue;
    EXPECT_FALSE(got.err) << got.err.Message();
    echoed = std::equal(got.data.begin(), got.data.end(), payload.begin(), payload.end());
    EXPECT_TRUE(echoed);
    break;
  }
  pc->Close();
  co_return echoed;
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
    if (!Have("ss-tunnel")) GTEST_SKIP() << "shadowsocks-libev not installed";
  }
};
INSTANTIATE_TEST_SUITE_P(Methods, LibevClient, ::testing::ValuesIn(kLibevMethods), ParamName);

TEST_P(LibevClient, SsTunnelThroughOurServerTcpAndUdp) {
  auto tunnel = DirectTunnel();
  // ss-tunnel takes one server port for both TCP and UDP.
  const uint16_t port = test::FreePort();
  auto l = shadowsocks::New(tunnel, {}, Record(GetParam().ours, fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  // The UDP echo on the TCP echo's port number: ss-tunnel forwards both to one target.
  ss_test::UdpEcho udp_echo(run.executor(), echo.Port());
  const uint16_t local = test::FreePort();
  test::PeerProcess client({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1", "-l",
                            std::to_string(local), "-L", fmt::format("127.0.0.1:{}", echo.Port()), "-k",
                            std::string(kPassword), "-m", GetParam().method, "-u"});
  ASSERT_TRUE(client.WaitForPort(local));
  run.Run(EchoPlain(local));
  EXPECT_TRUE(run.Run(EchoPlainDatagram(local)));
  client.Stop();
  CloseAndWait(*l);
}

const Peer kV2rayMethods[] = {
    {"aes-128-gcm", "aes-128-gcm"},
    {"aes-256-gcm", "aes-256-gcm"},
    {"chacha20-poly1305", "chacha20-ietf-poly1305"},
};

class V2rayClient : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    if (!Have("v2ray")) GTEST_SKIP() << "v2ray not installed";
  }
};
INSTANTIATE_TEST_SUITE_P(Methods, V2rayClient, ::testing::ValuesIn(kV2rayMethods), ParamName);

TEST_P(V2rayClient, OutboundThroughOurServerTcpAndUdp) {
  auto tunnel = DirectTunnel();
  const uint16_t port = test::FreePort();
  auto l = shadowsocks::New(tunnel, {}, Record(GetParam().ours, fmt::format("127.0.0.1:{}", port)));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor(), echo.Port());
  const uint16_t local = test::FreePort();
  test::TempDir dir;
  const std::string config = dir.Write(
      "v2ray.json",
      fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
                  R"("protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp,udp"}}}}],)"
                  R"("outbounds":[{{"protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1",)"
                  R"("port":{},"method":"{}","password":"{}"}}]}}}}]}})",
                  local, echo.Port(), port, GetParam().method, kPassword));
  test::PeerProcess v2ray({"v2ray", "-config", config});
  ASSERT_TRUE(v2ray.WaitForPort(local)) << v2ray.Output();
  run.Run(EchoPlain(local));
  EXPECT_TRUE(run.Run(EchoPlainDatagram(local)));
  v2ray.Stop();
  CloseAndWait(*l);
}

}  // namespace
}  // namespace ferrox::listener
