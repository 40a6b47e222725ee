// Many SOCKS5 sessions at once through the engine's DIRECT route, with the clients, the engine's
// own connections and the echo target all on 127.0.0.1: the kernel then hands client sockets the
// local ports of the engine's outgoing connections (to other remote ends), and none of those
// clients may be taken for the engine talking to itself.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime/event.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "listener/socks/socks.hpp"
#include "platform/limits.hpp"

namespace ferrox::listener {
namespace {

namespace net = common::net;
namespace ss_test = transport::testing_ss;

constexpr size_t kSessions = 3000;
constexpr size_t kPayload = 16 * 1024;

// Sessions hold their connections until every one has echoed, so that all of them are open at once.
struct Load {
  size_t echoed = 0;   // sessions whose bytes came back unchanged
  size_t finished = 0;  // sessions that got as far as they could
  common::runtime::Event all_finished;
  void Finish(bool ok) {
    echoed += ok;
    if (++finished == kSessions) all_finished.Set();
  }
};

Task<bool> Echo(net::Conn& c, uint16_t echo_port, uint32_t seed) {
  std::vector<std::byte> request = {std::byte{5}, std::byte{1}, std::byte{0}, std::byte{5}, std::byte{1}, std::byte{0}};
  auto target = ss_test::SocksAddr(echo_port);
  request.insert(request.end(), target.begin(), target.end());
  if ((co_await c.Write(request)).err) co_return false;
  std::array<std::byte, 12> reply{};  // the method choice, then the reply with an IPv4 address
  if (co_await ss_test::ReadFull(c, reply) || reply[1] != std::byte{0} || reply[3] != std::byte{0}) co_return false;
  const auto payload = ss_test::RandomPayload(kPayload, seed);
  std::vector<std::byte> back(payload.size());
  using namespace asio::experimental::awaitable_operators;
  auto write = [&]() -> Task<bool> { co_return !(co_await c.Write(payload)).err; };
  auto [wrote, err] = co_await (write() && ss_test::ReadFull(c, back));
  co_return wrote && !err && back == payload;
}

Task<void> Session(uint16_t socks_port, uint16_t echo_port, uint32_t seed, std::shared_ptr<Load> load) {
  const Executor ex = co_await asio::this_coro::executor;
  auto c = co_await net::TcpConn::Dial(ex, ss_test::Loopback(socks_port));
  const bool ok = c && co_await Echo(**c, echo_port, seed);
  load->Finish(ok);
  co_await load->all_finished.Wait();
  if (c) (*c)->Close();
}

Task<size_t> RunAll(uint16_t socks_port, uint16_t echo_port) {
  const Executor ex = co_await asio::this_coro::executor;
  auto load = std::make_shared<Load>();
  for (size_t i = 0; i < kSessions; ++i) {
    asio::co_spawn(ex, Session(socks_port, echo_port, static_cast<uint32_t>(i), load), asio::detached);
  }
  co_await load->all_finished.Wait();
  co_return load->echoed;
}

TEST(SocksLoad, ConcurrentSessionsOnLoopbackAllEcho) {
  // Four descriptors a session: the client, the engine's two ends and the echo's.
  ASSERT_FALSE(platform::RaiseDescriptorLimit());
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kSessions * 4 + 512) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " too low";

  config::AuthServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.AuthStore = auth::NilAuthStore();
  auto server = socks::NewWithConfig(testing::DirectTunnel(), {adapter::inbound::WithInName("load")}, s);
  ASSERT_TRUE(server) << server.error().Message();
  ss_test::EchoServer echo(common::runtime::IoExecutor());

  ferrox::testing::CoRunner run;
  const size_t echoed = run.Run(RunAll(testing::PortOf((*server)->Address()), echo.Port()), std::chrono::seconds(120));
  EXPECT_EQ(echoed, kSessions);
  testing::CloseAndWait(*server);
}

}  // namespace
}  // namespace ferrox::listener
