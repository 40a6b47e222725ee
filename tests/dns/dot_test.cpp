// DNS over TLS: against unbound, and against a server of the test's own that numbers its
// connections, so the idle pool's size, order and stale-connection retry show on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "common/net/read_full.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/tls/stream.hpp"
#include "dns/client.hpp"
#include "dns/upstream.hpp"
#include "support/co_run.hpp"
#include "ask.hpp"
#include "tls_peers.hpp"

namespace ferrox::dns::dot_test {
namespace {

namespace dm = component::dnsmsg;
namespace net = common::net;
using ferrox::testing::CoRunner;

// Answers every A query with 10.0.0.<n>, n the number of the connection it came on (from 1). While
// `hold` is above zero, answers wait until that many queries are in (bounded), so parallel
// exchanges each need a connection of their own.
class CountingDotServer {
 public:
  explicit CountingDotServer(const test::TestCA& ca = testing::TrustedCA()) {
    // Set before the accept loop starts, because every connection shares this config. Passing
    // another CA gives a server whose certificate does not come from the usual test CA.
    config_->certificates = {ca.KeyPairOf(ca.IssueLeaf())};
    listener_ = *net::TcpListener::Listen(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ferrox::testing::Spawn(io_.executor(), AcceptLoop());
  }
  ~CountingDotServer() {
    // The order matters: closing the listener ends AcceptLoop, then closing the connections makes
    // pending reads fail so that their Serve loops end.
    listener_->Close();
    CloseAll();
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", listener_->LocalEndpoint().port()); }
  int Accepted() const { return accepted_; }
  int Open() const { return open_; }
  void Hold(int n) { hold_ = n; }
  // Closes every connection from the server's side.
  void CloseAll() {
    std::lock_guard lock(mu_);
    // Entries stay in the list, so the destructor closes again what a test has already closed.
    for (auto& c : conns_) c->Close();
  }
  // Waits (bounded) until `pred` holds.
  template <typename P>
  static bool Eventually(P pred) {
    // Polls up to 500 times at 10 ms, about 5 seconds, then evaluates `pred` once more for the
    // result.
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      auto conn = co_await listener_->Accept();
      if (!conn) co_return;
      const int n = ++accepted_;
      // Spawned rather than awaited: a connection whose answer is held back must not delay the
      // next accept.
      ferrox::testing::Spawn(io_.executor(), Serve(*conn, n));
    }
  }
  Task<void> Serve(net::ConnPtr raw, int n) {
    // Counted from the accept, before the handshake. Every break below leads to the close and the
    // decrement at the end, so the count returns to zero once all connections are gone.
    ++open_;
    auto tls = *component::tls::Stream::Server(raw, config_);
    {
      std::lock_guard lock(mu_);
      // Registered before the handshake so that CloseAll also reaches a connection still in it.
      conns_.push_back(tls);
    }
    // Handshake returns an error value, so the negation means success. A client that rejects the
    // certificate goes straight to the close.
    if (!co_await tls->Handshake()) {
      for (;;) {
        std::array<std::byte, 2> len;
        if ((co_await net::ReadFull(*tls, len)).err) break;
        std::vector<uint8_t> body((size_t(len[0]) << 8) | size_t(len[1]));
        if ((co_await net::ReadFull(*tls, std::as_writable_bytes(std::span(body)))).err) break;
        auto q = dm::Message::Parse(body);
        if (!q) break;
        ++received_;
        asio::steady_timer t(io_.executor());
        // `received_` counts queries over all connections and is never reset. With Hold(10) the
        // first nine answers wait and the tenth query releases them all; with 0 there is no wait.
        // The bound of about 5 seconds keeps a missing query from blocking for good.
        for (int i = 0; i < 500 && received_ < hold_; ++i) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        dm::Message r = *q;
        r.header.response = true;
        r.answer.push_back({q->question[0].name, dm::type::kA, 1, 60, dm::AData{{10, 0, 0, uint8_t(n)}}});
        auto wire = *r.Pack();
        // Both bytes are computed before the insertion, so the prefix holds the message length
        // without itself: 300 gives 1, 44.
        wire.insert(wire.begin(), {uint8_t(wire.size() >> 8), uint8_t(wire.size())});
        if ((co_await tls->Write(std::as_bytes(std::span(wire)))).err) break;
      }
    }
    tls->Close();
    --open_;
  }

  testing::IoThread io_;
  std::shared_ptr<component::tls::Config> config_ = std::make_shared<component::tls::Config>();
  std::shared_ptr<net::TcpListener> listener_;
  // Atomic because the I/O thread updates the counters while the test thread reads them and sets
  // `hold_`.
  std::atomic<int> accepted_{0}, open_{0}, received_{0}, hold_{0};
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
};

Result<Message> Ask(CoRunner& run, DnsClientPtr c, uint16_t id = 1) {
  return testing::Ask(run, std::move(c), dm::NewQuery("a.test", dm::type::kA, id));
}

int ConnOf(const Result<Message>& r) {
  if (!r || r->answer.empty()) return -1;
  return std::get<dm::AData>(r->answer[0].data).addr[3];
}

DnsClientPtr DoT(const std::string& addr, Params params = {}) {
  return transform({{.Net = "tls", .Addr = addr, .Params = std::move(params)}}, nullptr).front();
}

TEST(DoT, AnswersFromUnbound) {
  FERROX_REQUIRE_PROGRAM("unbound");
  testing::Unbound unbound;
  ASSERT_TRUE(unbound.Ready()) << "unbound did not start";
  CoRunner run;
  auto c = DoT(unbound.TlsAddr());
  for (uint16_t id : {4660, 4661}) {
    auto r = Ask(run, c, id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->header.id, id);
    ASSERT_EQ(r->answer.size(), 1u);
    EXPECT_EQ(std::get<dm::AData>(r->answer[0].data).addr, (std::array<uint8_t, 4>{192, 0, 2, 1}));
  }
}

TEST(DoT, IdlePoolKeepsEightAndReusesTheLastReturned) {
  CountingDotServer server;
  CoRunner run(2);
  auto c = DoT(server.Addr());
  server.Hold(10);
  std::vector<Result<Message>> results = run.Run([](DnsClientPtr c) -> Task<std::vector<Result<Message>>> {
    // Sized up front so that each task writes only its own slot and nothing reallocates. Shared
    // ownership keeps the slots alive for tasks still running if the wait below gives up.
    auto group = std::make_shared<std::vector<Result<Message>>>(10);
    auto left = std::make_shared<std::atomic<int>>(10);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) {
      // Everything the task needs is passed as a parameter and lives in its coroutine frame, which
      // outlasts the temporary lambda.
      ferrox::testing::Spawn(
          ex,
          [](DnsClientPtr c, std::shared_ptr<std::vector<Result<Message>>> g, int i,
             std::shared_ptr<std::atomic<int>> left) -> Task<void> {
            (*g)[i] = co_await c->ExchangeContext(context::Context::Background(),
                                                 dm::NewQuery("a.test", dm::type::kA, uint16_t(i)));
            // Counted down only after the slot is written, so zero means that all ten results are
            // in place.
            --*left;
          }(c, group, i, left));
    }
    asio::steady_timer t(ex);
    // Waits up to about 10 seconds, longer than the 5 the server may hold an answer.
    for (int i = 0; i < 1000 && *left > 0; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return *group;
  }(c));
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  server.Hold(0);
  // No answer left before all ten queries were in, so no connection could be reused and each
  // exchange dialed its own.
  EXPECT_EQ(server.Accepted(), 10);
  // Ten connections come back and eight are kept, so the client closes two. The server notices a
  // little later, hence the polling.
  EXPECT_TRUE(CountingDotServer::Eventually([&] { return server.Open() == 8; })) << server.Open();

  // Later exchanges take the most recently returned connection and dial nothing new.
  const int last = ConnOf(Ask(run, c));
  EXPECT_EQ(ConnOf(Ask(run, c)), last);
  EXPECT_EQ(server.Accepted(), 10);

  // Idle connections the server closed cost failed attempts that the caller never sees.
  server.CloseAll();
  // Waits until the server has finished closing, so the next exchange finds only dead connections
  // in the pool.
  ASSERT_TRUE(CountingDotServer::Eventually([&] { return server.Open() == 0; }));
  auto r = Ask(run, c);
  ASSERT_TRUE(r) << r.error().Message();
  // Ten connections were accepted before, so the freshly dialed one is number 11.
  EXPECT_EQ(ConnOf(r), 11);

  // That connection now sits idle in the pool; the reset must close it, which the server sees as
  // none open.
  c->ResetConnection();
  EXPECT_TRUE(CountingDotServer::Eventually([&] { return server.Open() == 0; }));
}

TEST(DoT, ASilentServerEndsWithTheCallersContext) {
  CountingDotServer server;
  server.Hold(2);  // one query never completes the pair: the answer waits past the caller
  CoRunner run;
  // The server would answer after about 5 seconds, so a limit of 300 ms is sure to pass first.
  auto r = testing::Ask(run, DoT(server.Addr()), dm::NewQuery("a.test", dm::type::kA), std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsKind(ErrorKind::kDeadlineExceeded)) << r.error().Message();
}

TEST(DoT, DisableReuseDialsPerExchange) {
  CountingDotServer server;
  CoRunner run;
  auto c = DoT(server.Addr(), {{"disable-reuse", "true"}});
  EXPECT_EQ(ConnOf(Ask(run, c)), 1);
  EXPECT_EQ(ConnOf(Ask(run, c)), 2);
  // Without reuse nothing goes back to the pool, so the client closes each connection after its
  // exchange.
  EXPECT_TRUE(CountingDotServer::Eventually([&] { return server.Open() == 0; }));
}

TEST(DoT, VerificationStaysOnUnlessExactlyTrue) {
  test::TestCA untrusted("untrusted");
  CountingDotServer server(untrusted);
  CoRunner run;
  // Spellings that a lenient boolean parser would accept must leave verification on.
  for (const char* v : {"True", "1"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(Ask(run, DoT(server.Addr(), {{"skip-cert-verify", v}})));
  }
  // Succeeds against the same server, which shows that the failures above came from the
  // certificate check and not from the server.
  auto r = Ask(run, DoT(server.Addr(), {{"skip-cert-verify", "true"}}));
  EXPECT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace ferrox::dns::dot_test
