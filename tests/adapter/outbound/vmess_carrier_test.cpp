// Mux.Cool inside a VMess stream against v2ray's VMess server: one stream to the multiplexer's
// destination carries 50 sub-connections at once, each an echo checked byte for byte.
#include <gtest/gtest.h>

#include "adapter/outbound/vmess.hpp"
#include "adapter/peers.hpp"
#include "common/runtime/task_group.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "support/v2ray_vmess.hpp"
#include "transport/mux/muxcool.hpp"

namespace ferrox::adapter::outbound {
namespace {

namespace mux = transport::mux;

Task<void> FiftyStreams(constant::ProxyAdapterPtr vmess, uint16_t echo) {
  auto carrier = co_await test::Dial(
      vmess, test::Dest(fmt::format("{}:{}", mux::kMuxCoolDestination, mux::kMuxCoolDestinationPort)));
  EXPECT_TRUE(carrier) << carrier.error().Message();
  if (!carrier) co_return;
  mux::MuxCoolClient client(*carrier);
  const Executor ex = co_await asio::this_coro::executor;
  common::runtime::TaskGroup group;
  for (uint32_t i = 0; i < 50; ++i) {
    group.Spawn(ex, [](mux::MuxCoolClient& c, uint16_t port, uint32_t seed) -> Task<void> {
      auto sub = co_await c.DialTCP(common::net::Addr::Tcp({*common::net::IPAddr::Parse("127.0.0.1"), port}));
      EXPECT_TRUE(sub) << sub.error().Message();
      // Sizes from one frame to many, so that frames of different streams interleave.
      if (sub) co_await test::ExpectEcho(*sub, seed, {}, 1000 + seed * 40000);
    }(client, echo, i));
  }
  co_await group.Wait();
  client.Close();
}

TEST(VmessMuxCoolPeers, FiftyParallelStreamsThroughV2ray) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  const uint16_t port = test::FreePort();
  test::V2ray v2ray(test::V2ray::Server(port, 0));
  ASSERT_TRUE(v2ray.process().WaitForPort(port)) << v2ray.process().Output();
  VmessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = std::string(test::kVmessTestUser);
  o.Cipher = "aes-128-gcm";
  run.Run(FiftyStreams(test::Made(NewVmess(o)), echo->Port()), std::chrono::seconds(180));
}

}  // namespace
}  // namespace ferrox::adapter::outbound
