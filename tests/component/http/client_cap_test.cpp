// The client's cap on connections per host: many requests at once to an HTTP/1.1 server never have
// more connections open than the cap, every request is answered, and a request that waits for a
// place ends with its context.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp_listener.hpp"
#include "component/http/client.hpp"
#include "fixture.hpp"
#include "support/co_run.hpp"

namespace ferrox::component::http {
namespace {

using testing::http::IoThread;

// Answers every request head with "ok" after a short pause (so requests overlap), keeping the
// connection; counts the connections open at once. Its tasks hold the counters, so they may outlive
// the server object on the I/O thread.
class PausingServer {
 public:
  explicit PausingServer(Executor ex) {
    listener_ = *common::net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ferrox::testing::Spawn(ex, AcceptLoop(listener_, counts_));
  }
  ~PausingServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  int MostAtOnce() const { return counts_->most; }

 private:
  struct Counts {
    std::atomic<int> open{0}, most{0};
  };
  static Task<void> AcceptLoop(std::shared_ptr<common::net::TcpListener> listener, std::shared_ptr<Counts> counts) {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      counts->most = std::max(counts->most.load(), ++counts->open);
      ferrox::testing::Spawn(co_await asio::this_coro::executor, Serve(*c, counts));
    }
  }
  static Task<void> Serve(common::net::ConnPtr c, std::shared_ptr<Counts> counts) {
    std::string in;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto r = co_await c->Read(buf);
      in.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
      while (in.find("\r\n\r\n") != std::string::npos) {
        in.erase(0, in.find("\r\n\r\n") + 4);
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
        if ((co_await c->Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))).err) break;
      }
    }
    c->Close();
    --counts->open;
  }

  std::shared_ptr<common::net::TcpListener> listener_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

TEST(HttpClientCap, ConnectionsPerHostStayUnderTheCap) {
  IoThread io;
  PausingServer server(io.executor());
  struct Case {
    size_t cap;
    int most;  // connections open at once, at most
  } cases[] = {{1, 1}, {2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    ClientOptions options;
    options.dial = DirectDial();
    options.max_conns_per_host = c.cap;
    auto client = Client::New(options);
    auto answered = io.Await([](ClientPtr client, uint16_t port) -> Task<int> {
      using namespace asio::experimental::awaitable_operators;
      auto one = [&]() -> Task<int> {
        Request r;
        r.target = fmt::format("http://127.0.0.1:{}/", port);
        auto got = co_await client->Do(nullptr, r);
        co_return got && got->body == "ok" ? 1 : 0;
      };
      auto [a, b, c2, d, e, f] = co_await (one() && one() && one() && one() && one() && one());
      co_return a + b + c2 + d + e + f;
    }(client, server.Port()));
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 6);
    EXPECT_LE(server.MostAtOnce(), c.most);
    client->CloseIdleConnections();
  }

  // A request waiting for a place ends with its context, not with the connection it waited for.
  ClientOptions options;
  options.dial = DirectDial();
  options.max_conns_per_host = 1;
  auto client = Client::New(options);
  auto outcome = io.Await([](ClientPtr client, uint16_t port) -> Task<std::string> {
    using namespace asio::experimental::awaitable_operators;
    Request r;
    r.target = fmt::format("http://127.0.0.1:{}/", port);
    auto ctx = context::WithCancel(context::Context::Background());
    auto first = [&]() -> Task<std::string> {
      auto got = co_await client->Do(nullptr, r);
      co_return got ? "answered" : got.error().Message();
    };
    // The first request holds the only place for its pause; the second is cancelled meanwhile.
    auto waiting = [&]() -> Task<std::string> {
      auto cancel = ctx.second;
      ferrox::testing::Spawn(co_await asio::this_coro::executor, [](context::CancelFunc cancel) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        cancel();
      }(cancel));
      auto got = co_await client->Do(ctx.first, r);
      co_return got ? "answered" : got.error().Message();
    };
    auto [one, two] = co_await (first() && waiting());
    co_return one + " / " + two;
  }(client, server.Port()));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "answered / canceled");
}

}  // namespace
}  // namespace ferrox::component::http
