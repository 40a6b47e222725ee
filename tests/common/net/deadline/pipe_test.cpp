#include "common/net/deadline/pipe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/pool/pool_counter.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::deadline {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Bytes;
using testing::CoRunner;
using testing::Text;

// One write of `text` on `end`.
Task<IoResult> WriteText(std::shared_ptr<PipeConn> end, std::string text) { co_return co_await end->Write(text); }

// One read of at most `max` bytes on `end`, as text.
Task<std::string> ReadText(std::shared_ptr<PipeConn> end, size_t max) {
  std::vector<std::byte> buf(max);
  auto got = co_await end->Read(buf);
  co_return Text(std::span(buf).first(got.n));
}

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
    EXPECT_FALSE(b->SetReadDeadline(DeadlineAfter(-1s)));
    auto r = co_await b->Read(buf);
    EXPECT_EQ(r.err.Message(), "read pipe: i/o timeout");
    EXPECT_TRUE(r.err.IsTimeout());

    // Passing while waiting: a write nobody reads returns the timeout and the count taken. The
    // deadline is set once half was read, while the write waits for the rest.
    EXPECT_FALSE(b->SetReadDeadline(kNoDeadline));
    auto partial = [](std::shared_ptr<PipeConn> a, std::shared_ptr<PipeConn> b) -> Task<void> {
      std::array<std::byte, 3> small;
      auto got = co_await b->Read(small);
      EXPECT_EQ(got.n, 3u);
      EXPECT_FALSE(a->SetWriteDeadline(DeadlineAfter(50ms)));
    };
    auto [w] = std::tuple{co_await (WriteText(a, "abcdef") && partial(a, b))};
    EXPECT_EQ(w.n, 3u);
    EXPECT_EQ(w.err.Message(), "write pipe: i/o timeout");
    EXPECT_TRUE(w.err.IsTimeout());

    // After clearing the deadline the pipe works again.
    EXPECT_FALSE(a->SetWriteDeadline(kNoDeadline));
    auto [w2, text] = co_await (WriteText(a, "abcdef") && ReadText(b, 8));
    EXPECT_FALSE(w2.err);
    EXPECT_EQ(text, "abcdef");
  }());
}

TEST(Pipe, ACancelledWaitLeavesThePipeUsable) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    auto soon = []() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    // A write nobody reads and a read nobody feeds both give way to the timer.
    auto w = co_await (a->Write("unread") || soon());
    EXPECT_EQ(w.index(), 1u);
    std::array<std::byte, 8> buf;
    auto r = co_await (b->Read(buf) || soon());
    EXPECT_EQ(r.index(), 1u);

    // The withdrawn offer is gone: the next write and read meet as usual.
    auto [written, text] = co_await (WriteText(a, "fresh") && ReadText(b, 8));
    EXPECT_FALSE(written.err);
    EXPECT_EQ(text, "fresh");
  }());
}

TEST(Pipe, WaitReadBufferHandsOutBuffersLaidOutByTheOptions) {
  const struct {
    ReadWaitOptions options;
    size_t size;  // of each buffer, headroom included
    size_t write;
    std::vector<size_t> reads;
  } cases[] = {
      {{10, 20, 1500}, 1530, 4000, {1500, 1500, 1000}},
      {{}, 32768, 40000, {32768, 7232}},  // no options
  };
  for (const auto& c : cases) {
    testing::PoolCounter counter;
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto [a, b] = Pipe(run.executor());
      EXPECT_FALSE(b->InitializeReadWaiter(c.options));
      std::string sent(c.write, '\0');
      for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
      auto reader = [&c](std::shared_ptr<PipeConn> b) -> Task<std::string> {
        std::string got;
        for (size_t expect : c.reads) {
          auto r = co_await b->WaitReadBuffer();
          EXPECT_TRUE(r.has_value()) << r.error().Message();
          if (!r) co_return got;
          EXPECT_EQ(r->Len(), expect);
          EXPECT_EQ(r->FrontHeadroom(), c.options.front_headroom);
          EXPECT_EQ(r->RearHeadroom(), 0u);  // held back only while it was filled
          EXPECT_EQ(r->Cap(), c.size);
          got += r->View();
        }
        co_return got;
      };
      auto [w, got] = co_await (WriteText(a, sent) && reader(b));
      EXPECT_EQ(w.n, c.write);  // complete only once the last buffer took its bytes
      EXPECT_FALSE(w.err);
      EXPECT_EQ(got, sent);
    }());
    EXPECT_EQ(counter.Gets(), counter.Puts()) << c.write;
  }
}

TEST(Pipe, WaitReadBufferEndsWithTheDeadlineAndTheClose) {
  testing::PoolCounter counter;
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = Pipe(run.executor());
    EXPECT_FALSE(b->SetReadDeadline(DeadlineAfter(-1s)));
    auto passed = co_await b->WaitReadBuffer();
    EXPECT_EQ(passed.error().Message(), "read pipe: i/o timeout");
    EXPECT_TRUE(passed.error().IsTimeout());

    EXPECT_FALSE(b->SetReadDeadline(DeadlineAfter(20ms)));
    auto waited = co_await b->WaitReadBuffer();
    EXPECT_TRUE(waited.error().IsTimeout());
    EXPECT_FALSE(b->SetReadDeadline(kNoDeadline));

    // A reader already waiting is ended by the peer's close; the closed end's own read fails.
    auto waiting = [](std::shared_ptr<PipeConn> b) -> Task<Result<buf::Buffer>> {
      co_return co_await b->WaitReadBuffer();
    };
    auto closer = [](std::shared_ptr<PipeConn> a) -> Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      a->Close();
    };
    auto [pending] = std::tuple{co_await (waiting(b) && closer(a))};
    EXPECT_TRUE(pending.error().IsEOF());
    EXPECT_EQ((co_await a->WaitReadBuffer()).error().Message(), "io: read/write on closed pipe");
  }());
  EXPECT_EQ(counter.Gets(), counter.Puts());
}

}  // namespace
}  // namespace ferrox::common::net::deadline
