#include "common/net/deadline/pipe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/co_run.hpp"

namespace ferrox::common::net::deadline {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::CoRunner;
using testing::Text;

TEST(Pipe, WriteReturnsAfterReadersTookEveryPiece) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    auto writer = [](std::shared_ptr<PipeConn> a) -> Task<IoResult> { co_return co_await a->Write("0123456789"); };
    auto reader = [](std::shared_ptr<PipeConn> b) -> Task<std::string> {
      std::string got;
      std::array<std::byte, 4> buf;
      for (size_t expect : {4, 4, 2}) {
        auto r = co_await b->Read(buf);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, expect);
        got += Text(std::span(buf).first(r.n));
      }
      co_return got;
    };
    auto [w, got] = co_await (writer(a) && reader(b));
    EXPECT_EQ(w.n, 10u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(got, "0123456789");
  }());
}

TEST(Pipe, ZeroLengthWriteMeetsOneRead) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    auto writer = [](std::shared_ptr<PipeConn> a) -> Task<IoResult> {
      co_return co_await a->Write(std::span<const std::byte>());
    };
    auto reader = [](std::shared_ptr<PipeConn> b) -> Task<IoResult> {
      std::array<std::byte, 8> buf;
      co_return co_await b->Read(buf);
    };
    auto [w, r] = co_await (writer(a) && reader(b));
    EXPECT_EQ(w.n, 0u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
  }());
}

TEST(Pipe, CloseIsSeenByBothEnds) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    std::array<std::byte, 8> buf;
    // A reader already waiting on B is woken by A's close with EOF.
    auto waiting = [](std::shared_ptr<PipeConn> b) -> Task<IoResult> {
      std::array<std::byte, 8> buf;
      co_return co_await b->Read(buf);
    };
    auto closer = [](std::shared_ptr<PipeConn> a) -> Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      a->Close();
    };
    auto [pending] = std::tuple{co_await (waiting(b) && closer(a))};
    EXPECT_TRUE(pending.err.IsEOF());

    EXPECT_EQ((co_await a->Read(buf)).err.Message(), "io: read/write on closed pipe");
    EXPECT_TRUE((co_await b->Read(buf)).err.IsEOF());
    EXPECT_EQ((co_await b->Write("x")).err.Message(), "io: read/write on closed pipe");
    EXPECT_FALSE(a->Close());
    EXPECT_EQ(a->SetDeadline(DeadlineAfter(1s)).Message(), "io: read/write on closed pipe");
    EXPECT_EQ(b->SetDeadline(DeadlineAfter(1s)).Message(), "io: read/write on closed pipe");
    b->Close();
    EXPECT_EQ((co_await b->Read(buf)).err.Message(), "io: read/write on closed pipe");
  }());
}

TEST(Pipe, DeadlinesCutWaitsAndKeepTheCount) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    std::array<std::byte, 4> buf;
    // Already passed: fails at once, wrapped as a network operation error that is a timeout.
    EXPECT_FALSE(b->SetReadDeadline(GetClock().Monotonic() - 1s));
    auto r = co_await b->Read(buf);
    EXPECT_EQ(r.err.Message(), "read pipe: i/o timeout");
    EXPECT_TRUE(r.err.IsTimeout());

    // Passing while waiting: a write nobody reads returns the timeout and the count taken.
    EXPECT_FALSE(b->SetReadDeadline(kNoDeadline));
    EXPECT_FALSE(a->SetWriteDeadline(DeadlineAfter(50ms)));
    auto partial = [](std::shared_ptr<PipeConn> b) -> Task<void> {
      std::array<std::byte, 3> small;
      auto got = co_await b->Read(small);
      EXPECT_EQ(got.n, 3u);
    };
    auto writer = [](std::shared_ptr<PipeConn> a) -> Task<IoResult> { co_return co_await a->Write("abcdef"); };
    auto [w] = std::tuple{co_await (writer(a) && partial(b))};
    EXPECT_EQ(w.n, 3u);
    EXPECT_EQ(w.err.Message(), "write pipe: i/o timeout");
    EXPECT_TRUE(w.err.IsTimeout());

    // After clearing the deadline the pipe works again.
    EXPECT_FALSE(a->SetWriteDeadline(kNoDeadline));
    auto reader = [](std::shared_ptr<PipeConn> b) -> Task<std::string> {
      std::array<std::byte, 8> big;
      auto got = co_await b->Read(big);
      co_return Text(std::span(big).first(got.n));
    };
    auto [w2, text] = co_await (writer(a) && reader(b));
    EXPECT_FALSE(w2.err);
    EXPECT_EQ(text, "abcdef");
  }());
}

}  // namespace
}  // namespace ferrox::common::net::deadline
