// Unix-domain stream connections: what they share with the TCP ones (deadlines, half-close, close
// once, close-on-exec) seen through a real socket file, and the errors of a dial.
#include <fcntl.h>

#include <array>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/net/unix_conn.hpp"
#include "support/co_run.hpp"
#include "support/test_ca.hpp"

namespace ferrox::common::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::Text;
using namespace std::chrono_literals;

// Does one read of at most 64 bytes and returns just the r.n bytes that arrived, as the rest of
// buf is uninitialised. The error goes out through err, which each call overwrites, so a success
// clears what an earlier read left there. Taking conn by value keeps the connection alive while
// the coroutine is suspended.
Task<std::string> ReadSome(ConnPtr conn, Error* err) {
  std::array<std::byte, 64> buf;
  IoResult r = co_await conn->Read(buf);
  *err = r.err;
  co_return Text(std::span(buf).first(r.n));
}

TEST(UnixConn, DeadlinesHalfCloseAndCloseOnce) {
  ferrox::test::TempDir dir;
  const std::string path = dir.Path() + "/conn.sock";
  ferrox::testing::CoRunner runner(2);
  ScopedManualClock clock;
  // The coroutine reaches its captures through this temporary lambda, which lives until the end of
  // the statement, so Run has to finish the coroutine before it returns.
  runner.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = UnixListener::Listen(ex, path);
    if (!listener) {
      // ADD_FAILURE with co_return stands in for ASSERT_TRUE, whose plain return does not compile
      // in a coroutine.
      ADD_FAILURE() << fmt::format("{}", listener.error());
      co_return;
    }
    auto [dialed, accepted] = co_await (UnixConn::Dial(ex, path) && (*listener)->Accept());
    if (!dialed || !accepted) {
      ADD_FAILURE() << "dial or accept failed";
      co_return;
    }
    ConnPtr client = *dialed;
    ConnPtr server = *accepted;
    EXPECT_EQ(server->LocalAddr().String(), path);
    EXPECT_EQ(client->RemoteAddr().String(), path);
    for (const ConnPtr& c : {client, server}) {
      EXPECT_NE(::fcntl(c->NativeHandle(), F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_NE(::fcntl(c->NativeHandle(), F_GETFL) & O_NONBLOCK, 0);
    }

    // A read waiting when its deadline passes ends with a timeout; moved, the next read goes on.
    Error err;
    client->SetReadDeadline(DeadlineAfter(50ms));
    // Nothing has been written yet, so only the deadline can end this read. The clock has to
    // advance alongside it: awaited first, the read would wait with nothing left to move time on.
    std::string timed_out = co_await (ReadSome(client, &err) && testing::AdvanceLater(*clock, 50ms));
    EXPECT_EQ(timed_out, "");
    EXPECT_EQ(err.Message(), "i/o timeout");
    client->SetReadDeadline(kNoDeadline);
    co_await server->Write("late");
    EXPECT_EQ(co_await ReadSome(client, &err), "late");

    // Half-closed: the peer reads the end of the stream while the other way stays open.
    EXPECT_FALSE(client->CloseWrite());
    EXPECT_EQ(co_await ReadSome(server, &err), "");
    // The empty string above would look the same for any failed read; this check tells end of
    // stream apart.
    EXPECT_TRUE(err.IsEOF()) << fmt::format("{}", err);
    co_await server->Write("still");
    EXPECT_EQ(co_await ReadSome(client, &err), "still");

    EXPECT_FALSE(client->Close());
    EXPECT_EQ(client->Close().Message(), "use of closed network connection");
    // The system may reuse a closed descriptor's number for another file, so the connection must
    // stop handing out the old one.
    EXPECT_EQ(client->NativeHandle(), -1);
    EXPECT_TRUE(client->SetReadDeadline(kNoDeadline).IsClosed());
    EXPECT_EQ(co_await ReadSome(client, &err), "");
    EXPECT_TRUE(err.IsClosed()) << fmt::format("{}", err);
    server->Close();
    EXPECT_FALSE((*listener)->Close());
    EXPECT_TRUE((*listener)->Close().IsClosed());
  }());
}

TEST(UnixConn, DialErrorsNameThePath) {
  ferrox::test::TempDir dir;
  const std::string missing = dir.Path() + "/missing.sock";
  // 200 characters do not fit in sockaddr_un's sun_path (108 bytes on Linux), so no socket address
  // can be built; the wanted text here starts with "unix", without "dial".
  const std::string overlong(200, 'p');
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {missing, "dial unix " + missing + ": "},
      {overlong, "unix " + overlong + ": "},
      {"", "unix : "},
  };
  ferrox::testing::CoRunner runner(1);
  for (const auto& c : cases) {
    runner.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = co_await UnixConn::Dial(ex, c.path);
      EXPECT_FALSE(conn) << c.path;
      if (!conn) {
        // rfind with position 0 can match only at the start, giving 0 or npos, so this is a prefix
        // test; the reason after the last colon is left unchecked.
        EXPECT_EQ(fmt::format("{}", conn.error()).rfind(c.want, 0), 0u) << fmt::format("{}", conn.error());
      }
    }());
  }
}

}  // namespace
}  // namespace ferrox::common::net
