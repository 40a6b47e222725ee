/*
 * Checks read deadlines added on top of a connection that cannot cut its own reads. With a
 * deadline set, the wrapper reads in the background, so a timeout ends the caller's wait but not
 * the inner read. Data arriving later is kept and given to the following reads before anything
 * new. A read started without a deadline goes directly to the inner connection, and a deadline set
 * meanwhile is passed down to it.
 */
#include "common/net/deadline/deadline_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::deadline {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::CoRunner;
using testing::Text;

// A connection whose reads cannot be cut by deadlines: reads of a pipe end with the end's own
// deadline setters disabled.
struct NoDeadlineConn : WrapperConn {
  using WrapperConn::WrapperConn;
  // Tells the two paths apart: 0 means the wrapper did the timing itself, 1 that it passed a
  // deadline down.
  int read_deadline_calls = 0;
  // Reports success but arms nothing, so a read waiting on the pipe is not cut by it.
  Error SetReadDeadline(Deadline) override {
    ++read_deadline_calls;
    return {};
  }
  Error SetWriteDeadline(Deadline) override { return {}; }
};

Task<void> Send(ConnPtr end, std::string text) { co_await end->Write(text); }

TEST(DeadlineConn, LateDataGoesToTheNextReadInPieces) {
  CoRunner run;
  ScopedManualClock clock;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    auto inner = std::make_shared<NoDeadlineConn>(b);
    auto conn = std::make_shared<DeadlineConn>(inner);
    EXPECT_TRUE(conn->ReaderReplaceable());

    // As long as the 25 letters sent later, so the background read begun for this buffer can take
    // them in one go.
    std::array<std::byte, 25> wide;
    // The clock is then moved by the same 30ms while the read waits, so the timeout does not
    // depend on real time.
    conn->SetReadDeadline(DeadlineAfter(30ms));
    // Nothing arrives in time: the read times out, the background read keeps waiting.
    IoResult r = co_await (conn->Read(wide) && testing::AdvanceLater(*clock, 30ms));
    EXPECT_TRUE(r.err.IsTimeout());
    EXPECT_EQ(r.err.Message(), "i/o timeout");
    EXPECT_FALSE(conn->ReaderReplaceable());

    conn->SetReadDeadline(kNoDeadline);
    // No Read is pending here, so this would wait forever if the timeout had also ended the
    // background read.
    co_await Send(a, "abcdefghijklmnopqrstuvwxy");  // taken by the background read
    std::string got;
    std::array<std::byte, 10> piece;
    // 25 kept bytes through a 10-byte buffer come out as 10, 10 and 5, the last one short.
    for (size_t expect : {10, 10, 5}) {
      auto p = co_await conn->Read(piece);
      EXPECT_EQ(p.n, expect);
      EXPECT_FALSE(p.err);
      got += Text(std::span(piece).first(p.n));
    }
    EXPECT_EQ(got, "abcdefghijklmnopqrstuvwxy");
    // Nothing is kept and no background read is running, so the wrapper may be bypassed again.
    EXPECT_TRUE(conn->ReaderReplaceable());
    EXPECT_EQ(inner->read_deadline_calls, 0);
  }());
}

TEST(DeadlineConn, PastDeadlineFailsAtOnceAndSetDeadlineArmsReads) {
  CoRunner run;
  ScopedManualClock clock;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    auto conn = std::make_shared<DeadlineConn>(std::make_shared<NoDeadlineConn>(b));
    std::array<std::byte, 4> buf;
    conn->SetReadDeadline(DeadlineAfter(-1s));
    // The deadline has passed before the read starts, so it fails with no data sent and the clock
    // untouched.
    EXPECT_TRUE((co_await conn->Read(buf)).err.IsTimeout());
    // SetDeadline on the wrapper times out a read waiting in the wrapper.
    conn->SetDeadline(DeadlineAfter(30ms));
    // Nothing is ever sent, so the deadline is the only thing that can end this read.
    IoResult r = co_await (conn->Read(buf) && testing::AdvanceLater(*clock, 30ms));
    EXPECT_TRUE(r.err.IsTimeout());
  }());
}

TEST(DeadlineConn, DeadlineDuringDirectReadSwitchesToPassThrough) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    auto inner = std::make_shared<NoDeadlineConn>(b);
    auto conn = std::make_shared<DeadlineConn>(inner);
    auto reader = [](std::shared_ptr<DeadlineConn> c) -> Task<std::string> {
      std::array<std::byte, 8> buf;
      auto r = co_await c->Read(buf);
      co_return Text(std::span(buf).first(r.n));
    };
    auto setter = [](std::shared_ptr<DeadlineConn> c, ConnPtr a) -> Task<void> {
      // Gives way once so that the read is already waiting, without a deadline, when the deadline
      // is set. Set any earlier, it would lead to a background read instead.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      c->SetReadDeadline(DeadlineAfter(1s));
      co_await a->Write("hi");
    };
    auto [text] = std::tuple{co_await (reader(conn) && setter(conn, a))};
    EXPECT_EQ(text, "hi");
    // The waiting read already belongs to the inner connection, so the deadline had to be handed
    // down, exactly once.
    EXPECT_EQ(inner->read_deadline_calls, 1);
    EXPECT_TRUE(conn->ReaderReplaceable());
  }());
}

TEST(NewDeadlineConn, LeavesPipesAndWrappedOnesAlone) {
  CoRunner run;
  auto [a, b] = Pipe(run.executor());
  EXPECT_EQ(NewDeadlineConn(a), a);
  // A wrapper holding no bytes does not hide the pipe beneath it, whose own deadlines work.
  auto cached = NewCachedConn(a, {});  // replaceable reader over a pipe
  EXPECT_EQ(NewDeadlineConn(cached), cached);
  auto plain = std::make_shared<NoDeadlineConn>(b);
  auto wrapped = NewDeadlineConn(plain);
  EXPECT_NE(wrapped, plain);
  // Applying the function twice must not stack two deadline layers.
  EXPECT_EQ(NewDeadlineConn(wrapped), wrapped);
}

}  // namespace
}  // namespace ferrox::common::net::deadline
