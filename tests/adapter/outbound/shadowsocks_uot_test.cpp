// UDP over a stream through the Shadowsocks adapter and our own Shadowsocks server, to a UDP echo
// behind it: many datagrams of every size a UDP datagram can have, each checked in order.
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "listener/fixture.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/datagram_echo.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;

class ShadowSocksUoT : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Versions, ShadowSocksUoT, ::testing::Values(1, 2),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST_P(ShadowSocksUoT, DatagramsOfEverySizeArriveInOrder) {
  auto tunnel = listener::testing::DirectTunnel();
  auto server = listener::shadowsocks::New(tunnel, {}, listener::testing::Record("aes-128-gcm", "127.0.0.1:0", false));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const uint16_t port = listener::testing::PortsOf(**server).tcp;

  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::string(listener::testing::kPassword);
  o.Cipher = "aes-128-gcm";
  o.UDPOverTCP = true;
  o.UDPOverTCPVersion = GetParam();
  auto proxy = test::Made(NewShadowSocks(o));
  EXPECT_TRUE(proxy->SupportUOT());

  CoRunner run;
  transport::testing_ss::UdpEcho echo(run.executor());
  run.Run([&]() -> Task<void> {
    const auto to = test::LoopbackUdp(echo.Port());
    auto pc = co_await test::Listen(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()), constant::NetWork::kUDP));
    EXPECT_TRUE(pc.has_value()) << pc.error().Message();
    if (!pc) co_return;
    std::vector<size_t> sizes;
    uint32_t seed = 7;
    for (int i = 0; i < 10000; ++i) {
      // The extremes first, then sizes drawn over the whole range.
      seed = seed * 1664525 + 1013904223;
      sizes.push_back(i == 0 ? 0 : i == 1 ? 65507 : 1 + (seed >> 8) % 65507);
    }
    co_await test::ExpectDatagramEcho(*pc, to, std::move(sizes));
    (*pc)->Close();
  }(), std::chrono::seconds(300));
  listener::testing::CloseAndWait(*server);
}

}  // namespace
}  // namespace ferrox::adapter::outbound
