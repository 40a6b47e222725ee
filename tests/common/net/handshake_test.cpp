#include "common/net/handshake.hpp"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net {
namespace {

using testing::CoRunner;

TEST(SetupContextForConn, CancelDuringHandshakeClosesAndReports) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = deadline::Pipe(run.executor());
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    auto guard = SetupContextForConn(ctx, a);
    cancel();
    std::array<std::byte, 4> buf;
    auto r = co_await a->Read(buf);  // the handshake's read fails: the connection was closed
    EXPECT_TRUE(r.err);
    Error handshake_err;  // the handshake itself "succeeded"
    co_await guard->Finish(&handshake_err);
    EXPECT_EQ(handshake_err.Message(), "canceled");

    // Finished first: a later cancellation leaves the connection alone.
    auto [c, d] = deadline::Pipe(run.executor());
    auto [ctx2, cancel2] = context::WithCancel(context::Context::Background());
    auto guard2 = SetupContextForConn(ctx2, c);
    Error ok;
    co_await guard2->Finish(&ok);
    cancel2();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(c->SetDeadline(kNoDeadline));  // still open
  }());
}

TEST(HandleContextListener, HandsOutOnlyHandledConnections) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The listener's background tasks may outlive this test's context: the inner listener lives
    // on the engine's I/O threads, as in the engine.
    auto tcp = TcpListener::Listen(runtime::IoExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!tcp) co_return;
    auto ep = (*tcp)->LocalEndpoint();
    std::atomic<int> handled = 0;
    auto listener = NewHandleContextListener(
        context::Context::Background(), *tcp, [&handled](context::ContextPtr, ConnPtr c) -> Task<Result<ConnPtr>> {
          // The first connection fails its handshake, the second passes.
          if (handled++ == 0) co_return Error::New("bad handshake");
          co_return c;
        });
    auto first = co_await TcpConn::Dial(ex, ep);
    auto second = co_await TcpConn::Dial(ex, ep);
    auto accepted = co_await listener->Accept();
    EXPECT_TRUE(accepted.has_value());
    std::array<std::byte, 4> buf;
    auto r = co_await (*first)->Read(buf);  // the failed one was closed
    EXPECT_TRUE(r.err.IsEOF());
    EXPECT_EQ(handled, 2);
    listener->Close();
    auto after = co_await listener->Accept();
    EXPECT_FALSE(after.has_value());
  }());

  auto tcp = TcpListener::Listen(runtime::IoExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(tcp.has_value());
  auto unused = NewHandleContextListener(context::Context::Background(), *tcp,
                                         [](context::ContextPtr, ConnPtr c) -> Task<Result<ConnPtr>> { co_return c; });
  unused->Close();
  auto r = run.Run([&]() -> Task<Result<ConnPtr>> { co_return co_await unused->Accept(); }());
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
}

}  // namespace
}  // namespace ferrox::common::net
