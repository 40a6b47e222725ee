// The session-layer client pool against our server over loopback TCP: its limits on sessions and
// streams, and the fixed-rate exchange, which a server without it (or a host without the kernel
// module) refuses, failing the client's session.
#include <fstream>

#include "transport/mux/client.hpp"
#include "transport/mux/mux_support.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using ferrox::testing::CoRunner;

// Bytes that arrive together with an error are still echoed, because the write comes before the
// error check.
Task<void> EchoStream(StreamRequest, net::ConnPtr stream) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await stream->Read(buf);
    if (r.n > 0 && (co_await stream->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
  stream->Close();
}

// A loopback listener whose every connection is a session served with `brutal`.
struct Server {
  // Shared with the accept loop. Closing it in the destructor makes the pending Accept fail, which
  // is how that loop ends.
  std::shared_ptr<net::TcpListener> listener;
  ~Server() { listener->Close(); }
};
Server StartServer(const Executor& ex, BrutalOptions brutal) {
  Server s{*net::TcpListener::Listen(ex, Loopback(0))};
  // The coroutine takes the listener and options as parameters, not captures: its frame keeps
  // parameters, while the closure is a temporary gone after this statement.
  ferrox::testing::Spawn(ex, [](auto l, BrutalOptions brutal) -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ferrox::testing::Spawn(co_await asio::this_coro::executor, [](net::ConnPtr c, BrutalOptions b) -> Task<void> {
        co_await ServeSessionLayer(c, false, EchoStream, b);
      }(*c, brutal));
    }
  }(s.listener, brutal));
  return s;
}

// Each call opens a new TCP connection, so the client can dial again for every session it adds.
Client::Dial DialTo(Executor ex, uint16_t port) {
  return [ex, port]() -> Task<Result<net::ConnPtr>> {
    auto c = co_await net::TcpConn::Dial(ex, Loopback(port));
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
}

TEST(MuxClient, KeepsToItsLimits) {
  CoRunner run;
  auto server = StartServer(run.executor(), {});
  const uint16_t port = server.listener->LocalEndpoint().port();
  run.Run([&]() -> Task<void> {
    const auto dest = socks5::ParseAddr("echo.test:7");
    // Three streams a session, two sessions at most.
    Client limited(DialTo(run.executor(), port), {.protocol = Protocol::kSmux, .max_connections = 2, .max_streams = 3});
    std::vector<net::ConnPtr> held;
    // Six streams fill 2 sessions of 3. They are kept in `held` because a closed stream would free
    // its place and spoil the next two checks.
    for (int i = 0; i < 6; ++i) held.push_back(*co_await limited.DialStream(dest));
    EXPECT_EQ(limited.NumSessions(), 2u);
    // The seventh stream finds both sessions full and no third allowed, so the dial must fail.
    EXPECT_FALSE((co_await limited.DialStream(dest)).has_value());
    for (auto& c : held) co_await test::ExpectEcho(c, 1, {}, 1000);
    // Without limits a session takes eight streams before the next one opens.
    Client open(DialTo(run.executor(), port), {.protocol = Protocol::kYamux});
    held.clear();
    // Nine is the smallest count that shows the default: eight streams share the first session and
    // the ninth opens the second.
    for (int i = 0; i < 9; ++i) held.push_back(*co_await open.DialStream(dest));
    EXPECT_EQ(open.NumSessions(), 2u);
    for (auto& c : held) c->Close();
  }());
}

// Looks for the name in the one-line list of the running kernel. Where the file cannot be opened,
// the line stays empty and the answer is false.
bool HostHasBrutal() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string line;
  std::getline(f, line);
  return line.find("brutal") != std::string::npos;
}

TEST(MuxClient, BrutalExchangeNeedsTheServerAndTheKernel) {
  const BrutalOptions client{.enabled = true, .send_bps = 12500000, .receive_bps = 12500000};
  const struct {
    const char* name;
    BrutalOptions server;
    // Compared as a prefix, since the text after the last colon depends on the host.
    std::string error;  // empty: the session works
  } cases[] = {
      {"server_without_brutal", {}, "brutal exchange: remote error: brutal is not enabled by the server"},
      {"server_with_brutal",
       {.enabled = true, .send_bps = 6250000, .receive_bps = 6250000},
       HostHasBrutal() ? "" : "brutal exchange: remote error: enable TCP Brutal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoRunner run;
    auto server = StartServer(run.executor(), c.server);
    run.Run([&]() -> Task<void> {
      Client mux(DialTo(run.executor(), server.listener->LocalEndpoint().port()),
                 {.protocol = Protocol::kSmux, .brutal = client});
      // The session is set up by the first dial, so a refused exchange surfaces here as the
      // stream's error.
      auto stream = co_await mux.DialStream(socks5::ParseAddr("echo.test:7"));
      if (c.error.empty()) {
        EXPECT_TRUE(stream.has_value());
        if (stream) co_await test::ExpectEcho(*stream, 2, {}, 1000);
      } else {
        EXPECT_FALSE(stream.has_value());
        if (!stream) EXPECT_TRUE(stream.error().Message().starts_with(c.error)) << stream.error().Message();
        // A session that failed its exchange must not stay in the pool, where later dials would
        // pick it.
        EXPECT_EQ(mux.NumSessions(), 0u);
      }
    }());
  }
}

}  // namespace
}  // namespace ferrox::transport::mux
