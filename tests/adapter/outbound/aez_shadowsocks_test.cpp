// The Shadowsocks adapter with the aez-384 method against our own Shadowsocks server: a 1 MiB
// stream and a hundred datagrams of varied sizes to echoes behind the server, byte for byte.
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "listener/fixture.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;

TEST(ShadowSocksAez, StreamAndDatagramsThroughOurServer) {
  constexpr const char* kMethod = "aez-384";
  auto tunnel = listener::testing::DirectTunnel();
  // The adapter sends streams and datagrams to one port: the server listens on the same number for
  // both (another process may take a free number first: a few tries).
  uint16_t port = 0;
  Result<listener::shadowsocks::ListenerPtr> server = Error::Format("not started");
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    port = test::FreePort();
    server = listener::shadowsocks::New(tunnel, {}, listener::testing::Record(kMethod, fmt::format("127.0.0.1:{}", port)));
  }
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::string(listener::testing::kPassword);
  o.Cipher = kMethod;
  o.UDP = true;
  auto proxy = test::Made(NewShadowSocks(o));
  ASSERT_NE(proxy, nullptr);

  CoRunner run;
  transport::testing_ss::EchoServer echo(run.executor());
  transport::testing_ss::UdpEcho udp_echo(run.executor());
  run.Run([&]() -> Task<void> {
    auto conn = co_await test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port())));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (conn) co_await test::ExpectEcho(*conn, 46, {}, size_t{1} << 20);

    const auto to = test::LoopbackUdp(udp_echo.Port());
    auto pc = co_await test::Listen(proxy, test::Dest(fmt::format("127.0.0.1:{}", udp_echo.Port()), constant::NetWork::kUDP));
    EXPECT_TRUE(pc.has_value()) << pc.error().Message();
    if (!pc) co_return;
    std::vector<std::byte> back(65536);
    for (uint32_t i = 0; i < 100; ++i) {
      // Sizes across the short-string and wide-block paths of the cipher, up to a large datagram.
      const size_t size = i < 40 ? i : 40 + (i * 997) % 9000;
      const auto payload = test::RandomPayload(size, i);
      bool echoed = false;
      // Loopback may still drop a datagram under load: a few tries, each bounded.
      for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
        auto w = co_await (*pc)->WriteTo(payload, to);
        EXPECT_FALSE(w.err) << i << ": " << w.err.Message();
        (*pc)->SetReadDeadline(common::net::DeadlineAfter(std::chrono::seconds(5)));
        auto r = co_await (*pc)->ReadFrom(back);
        if (r.err.IsTimeout()) continue;
        EXPECT_FALSE(r.err) << i << ": " << r.err.Message();
        EXPECT_EQ(r.from, to);
        echoed = r.n == size && std::ranges::equal(std::span(back).first(r.n), payload);
        break;
      }
      EXPECT_TRUE(echoed) << "datagram " << i << " of " << size << " bytes";
    }
    (*pc)->Close();
  }(), std::chrono::seconds(120));
  listener::testing::CloseAndWait(*server);
}

}  // namespace
}  // namespace ferrox::adapter::outbound
