// Many SOCKS5 sessions at once through the engine's DIRECT route, with the clients, the engine's
// own connections and the echo target all on 127.0.0.1: the kernel then hands client sockets the
// local ports of the engine's outgoing connections (to other remote ends), and none of those
// clients may be taken for the engine talking to itself.
#include <sys/resource.h>

#include <map>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime/event.hpp"
#include "common/net/read_full.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "listener/socks/socks.hpp"
#include "platform/limits.hpp"

namespace ferrox::listener {
namespace {

namespace net = common::net;
namespace ss_test = transport::testing_ss;

constexpr size_t kSessions = 3000;
constexpr size_t kPayload = 16 * 1024;
constexpr size_t kWave = 250;
constexpr std::chrono::seconds kSessionLimit{20};

// How a session ended. A refused one ends early: the SOCKS reply is success (it is sent before
// the engine dials), then the stream closes.
enum class Outcome { kEchoed, kEndedEarly, kStalled, kDiffered };

// Sessions hold their connections until every one has ended, so that all of them are open at once.
struct Load {
  std::map<Outcome, size_t> outcomes;
  size_t finished = 0;
  common::runtime::Event all_finished;
  void Finish(Outcome o) {
    ++outcomes[o];
    if (++finished == kSessions) all_finished.Set();
  }
};

Outcome Failed(const Error& e) { return e.IsTimeout() ? Outcome::kStalled : Outcome::kEndedEarly; }

Task<Outcome> Echo(net::Conn& c, uint16_t echo_port, uint32_t seed) {
  std::vector<std::byte> request = {std::byte{5}, std::byte{1}, std::byte{0}, std::byte{5}, std::byte{1}, std::byte{0}};
  auto target = ss_test::SocksAddr(echo_port);
  request.insert(request.end(), target.begin(), target.end());
  if (IoResult w = co_await c.Write(request); w.err) co_return Failed(w.err);
  std::array<std::byte, 12> reply{};  // the method choice, then the reply with an IPv4 address
  if (IoResult r = co_await net::ReadFull(c, reply); r.err) co_return Failed(r.err);
  if (reply[1] != std::byte{0} || reply[3] != std::byte{0}) co_return Outcome::kEndedEarly;
  const auto payload = test::RandomPayload(kPayload, seed);
  std::vector<std::byte> back(payload.size());
  using namespace asio::experimental::awaitable_operators;
  auto write = [&]() -> Task<Error> { co_return (co_await c.Write(payload)).err; };
  auto read = [&]() -> Task<Error> { co_return (co_await net::ReadFull(c, back)).err; };
  auto [werr, rerr] = co_await (write() && read());
  if (rerr || werr) co_return Failed(rerr ? rerr : werr);
  co_return back == payload ? Outcome::kEchoed : Outcome::kDiffered;
}

Task<void> Session(uint16_t socks_port, uint16_t echo_port, uint32_t seed, std::shared_ptr<Load> load) {
  const Executor ex = co_await asio::this_coro::executor;
  auto c = co_await net::TcpConn::Dial(ex, ss_test::Loopback(socks_port));
  if (!c) {
    load->Finish(Outcome::kEndedEarly);
    co_return;
  }
  // Every wait of the session is bounded.
  (*c)->SetDeadline(net::DeadlineAfter(kSessionLimit));
  load->Finish(co_await Echo(**c, echo_port, seed));
  co_await load->all_finished.Wait();
  (*c)->Close();
}

Task<std::map<Outcome, size_t>> RunAll(uint16_t socks_port, uint16_t echo_port) {
  const Executor ex = co_await asio::this_coro::executor;
  auto load = std::make_shared<Load>();
  // Waves of sessions, each echoed before the next connects: the test's own echo server then keeps
  // up with its accepts on a busy machine, and the sessions still all end up open at once.
  for (size_t i = 0; i < kSessions; ++i) {
    ferrox::testing::Spawn(ex, Session(socks_port, echo_port, static_cast<uint32_t>(i), load));
    if ((i + 1) % kWave == 0) co_await ferrox::testing::Eventually([&] { return load->finished > i; }, kSessionLimit);
  }
  co_await load->all_finished.Wait();
  co_return load->outcomes;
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
  auto outcomes = run.Run(RunAll(testing::PortOf((*server)->Address()), echo.Port()), std::chrono::seconds(120));
  EXPECT_EQ(outcomes[Outcome::kEndedEarly], 0u) << "sessions refused or cut";
  EXPECT_EQ(outcomes[Outcome::kDiffered], 0u);
  EXPECT_EQ(outcomes[Outcome::kEchoed], kSessions) << outcomes[Outcome::kStalled] << " stalled";
  testing::CloseAndWait(*server);
}

}  // namespace
}  // namespace ferrox::listener
