// The receive windows and path MTU discovery a connection is set up with, as each end reports
// them, and discovery seen at work: the largest datagram grows past the first packet size only
// when it is on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/udp_conn.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "transport/hysteria/hysteria_fixture.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {
namespace {

using testing::CoRunner;

// Checks that a set of window and discovery options comes out the same on both ends of a loopback
// connection, then that path MTU discovery really moves the datagram limit or leaves it alone. For
// a row of the table the test listens, dials and accepts through Connect, compares Flow() on each
// end, and polls DatagramLimitOf around some echo traffic. The first limit is read before that
// traffic, because the growth check compares against it.
std::shared_ptr<common::net::UdpConn> FlowTestSocket(const Executor& ex) {
  auto pc = common::net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(pc.has_value());
  return *pc;
}

// `conn`'s largest datagram, read on its strand.
Task<size_t> DatagramLimitOf(ConnectionPtr conn) {
  // The connection goes in as a parameter, not a capture: parameters are copied into the coroutine
  // frame, while captures would live in a temporary lambda object.
  co_return co_await asio::co_spawn(
      conn->GetExecutor(), [](ConnectionPtr c) -> Task<size_t> { co_return c->DatagramLimit(); }(conn),
      asio::use_awaitable);
}

struct Ends {
  ConnectionPtr client, server;
};

// A connected pair whose server echoes its first stream.
Task<Ends> Connect(ServerPtr server, ClientOptions o) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await Dial(FlowTestSocket(ex), server->LocalAddr(), std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  // A failed dial or accept yields an Ends with two null pointers, which the caller must test
  // before use. gtest's ASSERT macros cannot do this here, as their plain `return` is not allowed
  // in a coroutine.
  if (!c) co_return Ends{};
  auto s = co_await server->Accept();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!s) co_return Ends{};
  common::runtime::Spawn(
      (*s)->GetExecutor(),
      [](ConnectionPtr conn) -> Task<void> {
        auto st = co_await conn->AcceptStream();
        if (st) co_await test::ServeEcho(*st, /*half_close=*/true);
      }(*s),
      "test echo");
  co_return Ends{*c, *s};
}

TEST(QuicFlowSettings, WindowsAndMtuDiscoveryAsEachEndReports) {
  using Flow = Connection::FlowSettings;
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    // The order is stream window, connection window, maximum stream window, maximum connection
    // window, discovery. In the third row a maximum of 1000 against an initial 1 << 20 (1,048,576)
    // is expected back as 1 << 20, while the untouched connection pair stays at 24 and 48 MiB.
    Flow want;
  } cases[] = {
      {"defaults grow to twice the initial window", [](Options&) {},
       {8u << 20, 24u << 20, 16u << 20, 48u << 20, true}},
      {"maxima given", [](Options& o) { o.stream_window = 1 << 20, o.max_stream_window = 15 << 20,
                                        o.connection_window = 6 << 20, o.max_connection_window = 64 << 20; },
       {1 << 20, 6 << 20, 15 << 20, 64 << 20, true}},
      {"a maximum below the initial window is the initial window",
       [](Options& o) { o.stream_window = 1 << 20, o.max_stream_window = 1000; }, {1 << 20, 24u << 20, 1 << 20, 48u << 20, true}},
      {"discovery off", [](Options& o) { o.mtu_discovery = false; }, {8u << 20, 24u << 20, 16u << 20, 48u << 20, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoRunner run;
    hysteria::test_support::Pki pki;
    ServerOptions so = pki.Server("test");
    c.set(so);
    auto server = Server::Listen(FlowTestSocket(run.executor()), so);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    ClientOptions co = pki.Client("test");
    co.datagrams = true;
    c.set(co);
    auto ends = run.Run(Connect(*server, co), std::chrono::seconds(30));
    ASSERT_TRUE(ends.client && ends.server);
    EXPECT_EQ(ends.client->Flow(), c.want);
    EXPECT_EQ(ends.server->Flow(), c.want);

    // Discovery probes once the handshake is confirmed; traffic gives it packets to ride with.
    const size_t first = run.Run(DatagramLimitOf(ends.client));
    const size_t grown = run.Run([](ConnectionPtr conn, size_t first) -> Task<size_t> {
      auto st = co_await conn->OpenStream();
      EXPECT_TRUE(st.has_value());
      if (st) co_await test::ExpectEcho(*st, 7, {}, 256 << 10);
      size_t now = first;
      // Up to 200 pauses of 10 ms, so about two seconds, ending at the first change. With
      // discovery off the limit should not move, so the loop runs its full length and gives an
      // unwanted growth time to show.
      for (int i = 0; i < 200 && now == first; ++i) {
        co_await ferrox::testing::Sleep(std::chrono::milliseconds(10));
        now = co_await DatagramLimitOf(conn);
      }
      co_return now;
    }(ends.client, first), std::chrono::seconds(60));
    if (c.want.mtu_discovery) {
      EXPECT_GT(grown, first);
    } else {
      EXPECT_EQ(grown, first);
    }
    ends.client->Close();
    (*server)->Close();
  }
}

}  // namespace
}  // namespace ferrox::transport::quic
