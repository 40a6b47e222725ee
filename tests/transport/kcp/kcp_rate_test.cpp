// The send rate limit: the pacer's arithmetic, and a session whose bytes on the wire are counted
// per second of a manual clock (time moves only when the test says so, nothing is timed).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"
#include "common/net/udp_conn.hpp"
#include "support/co_run.hpp"
#include "transport/kcp/pacer.hpp"
#include "transport/kcp/session.hpp"

namespace ferrox::transport::kcp {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;
using ferrox::testing::CoRunner;

TEST(KcpRateLimit, PacerBooksEachPacketsTimeOnTheLine) {
  EXPECT_FALSE(Pacer().Limited());
  Pacer p(1000);
  const Duration t0 = 1h;
  // Ten packets ready at once leave 100 ms apart: at most the limit per second, plus the packet
  // that opens the second.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.Take(t0, 100), i * 100ms) << i;
  // The line is free again at t0 + 1 s; a packet ready later leaves at once, and a quiet spell
  // banks nothing for the next one.
  EXPECT_EQ(p.Take(t0 + 5s, 500), Duration::zero());
  EXPECT_EQ(p.Take(t0 + 5s, 100), 500ms);
  // A packet ready while the line is busy waits only for the rest of the booking.
  EXPECT_EQ(p.Take(t0 + 5s + 550ms, 1), 50ms);
}

// Bytes that reach `sink` until nothing more comes for a moment (bounded).
Task<size_t> Drain(asio::ip::udp::socket& sink) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::byte, 2048> buf;
  size_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    asio::steady_timer quiet(sink.get_executor(), 300ms);
    auto r = co_await (sink.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       quiet.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) break;
    total += n;
  }
  co_return total;
}

TEST(KcpRateLimit, SessionSendsAtMostTheLimitPerSecond) {
  constexpr uint64_t kRate = 3000;
  constexpr size_t kMtu = 1350;
  ScopedManualClock clock;
  CoRunner run;
  run.Run(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::udp::socket sink(ex, {asio::ip::make_address("127.0.0.1"), 0});
        auto pc = net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
        EXPECT_TRUE(pc.has_value());
        if (!pc) co_return;
        SessionSettings s;
        s.mtu = kMtu;
        s.rate_limit = kRate;
        auto conn = KcpConn::Dial(1, s, CipherSpec("none", "k"), *pc, net::UdpAddr(sink.local_endpoint()));
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;
        // Far more than one second's worth, all in the send window at once.
        const std::vector<std::byte> data(20000);
        EXPECT_FALSE((co_await (*conn)->Write(data)).err);
        size_t total = 0;
        for (int second = 0; second < 4; ++second) {
          if (second > 0) clock->Advance(1s);
          const size_t got = co_await Drain(sink);
          // The second's share and the packet that opens it.
          EXPECT_LE(got, second == 0 ? kMtu : kRate + kMtu) << "second " << second;
          total += got;
        }
        EXPECT_GT(total, 2 * kRate);  // and it does move at the limit
        (*conn)->Close();
      }(),
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace ferrox::transport::kcp
