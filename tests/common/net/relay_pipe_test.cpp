// The relay between connections on two threads: each direction a reader on its source's thread
// handing chunks to a writer on its destination's thread.
#include "common/net/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/net/buffered_conn.hpp"
#include "common/net/read_full.hpp"
#include "common/net/relay_pipe.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/pool/pool_counter.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::relay_pipe_test {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::CoRunner;
using testing::Text;

// Two I/O threads, each running an io_context of its own, as the engine's are.
class TwoThreads {
 public:
  TwoThreads() {
    for (auto& l : loops_) l.thread = std::thread([io = &l.io] { io->run(); });
  }
  ~TwoThreads() {
    for (auto& l : loops_) {
      l.work.reset();
      l.thread.join();
    }
  }
  Executor ex(int i) { return loops_[i].io.get_executor(); }
  std::thread::id id(int i) const { return loops_[i].thread.get_id(); }

 private:
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  Loop loops_[2];
};

// `task` run on `ex`, awaited.
template <typename T>
Task<T> On(const Executor& ex, Task<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

// A layer with framing of its own, as an encrypting protocol has: a write goes out as frames of
// at most kFrame bytes behind a two-byte length, and reads take the frames apart. Neither of its
// directions is replaceable, so a copy never goes beneath it.
class Framed final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  using Conn::Write;
  static constexpr size_t kFrame = 16000;

  Task<IoResult> Write(std::span<const std::byte> data) override {
    std::vector<std::byte> frame;
    size_t done = 0;
    while (done < data.size()) {
      const size_t n = std::min(kFrame, data.size() - done);
      frame.resize(2 + n);
      frame[0] = static_cast<std::byte>(n >> 8);
      frame[1] = static_cast<std::byte>(n & 0xff);
      std::memcpy(frame.data() + 2, data.data() + done, n);
      if (IoResult w = co_await inner_->Write(frame); w.err) co_return IoResult{done, w.err};
      done += n;
    }
    co_return IoResult{done, {}};
  }
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (left_ == 0) {
      std::array<std::byte, 2> len;
      if (IoResult r = co_await ReadFull(*inner_, len); r.err) co_return IoResult{0, r.err};
      left_ = (static_cast<size_t>(len[0]) << 8) | static_cast<size_t>(len[1]);
    }
    IoResult r = co_await inner_->Read(buf.first(std::min(buf.size(), left_)));
    left_ -= r.n;
    co_return r;
  }

 private:
  size_t left_ = 0;
};

// A connected pair of loopback sockets on `ex`, framed at both ends or not: {the peer's end, the
// relayed end}.
struct Side {
  ConnPtr peer, relayed;
};
Task<Side> MakeSide(Executor ex, bool framed) {
  auto pair = [](bool framed) -> Task<Side> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = *TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto [dialed, accepted] = co_await (TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
    listener->Close();
    if (framed) co_return Side{std::make_shared<Framed>(*dialed), std::make_shared<Framed>(*accepted)};
    co_return Side{*dialed, *accepted};
  };
  co_return co_await On(ex, pair(framed));
}

// The stream `seed`, in blocks: every position has its own byte, so a lost, doubled or reordered
// piece shows.
constexpr size_t kBlock = 64 * 1024;
std::vector<std::byte> Block(uint64_t k, uint32_t seed) {
  std::vector<std::byte> b(kBlock);
  for (size_t i = 0; i < kBlock; i += 8) {
    uint64_t x = (k * kBlock + i) ^ (uint64_t{seed} << 40);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    std::memcpy(b.data() + i, &x, 8);
  }
  return b;
}

// Sends `total` bytes of the stream `seed` (a multiple of kBlock), then half-closes; or sends
// until a write fails when `total` is 0. The error that stopped it.
Task<Error> Send(ConnPtr c, size_t total, uint32_t seed) {
  for (uint64_t k = 0; total == 0 || k * kBlock < total; ++k) {
    if (IoResult w = co_await c->Write(Block(k, seed)); w.err) co_return w.err;
  }
  c->CloseWrite();
  co_return Error{};
}

// Reads to the end, checking every byte against the stream `seed`: how many bytes matched before
// the end (or the first difference).
Task<size_t> Receive(ConnPtr c, uint32_t seed) {
  std::vector<std::byte> buf(kBlock), expected;
  uint64_t pos = 0, block = UINT64_MAX;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    for (size_t off = 0; off < r.n;) {
      if (pos / kBlock != block) expected = Block(block = pos / kBlock, seed);
      const size_t at = pos % kBlock, n = std::min(r.n - off, kBlock - at);
      if (std::memcmp(buf.data() + off, expected.data() + at, n) != 0) {
        ADD_FAILURE() << "stream " << seed << " differs within bytes " << pos << "+" << n;
        co_return pos;
      }
      pos += n;
      off += n;
    }
    if (r.err) co_return pos;
  }
}

// Everything `c` gives until it ends.
Task<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = co_await c->Read(buf);
    out += Text(std::span(buf).first(r.n));
    if (r.err) co_return out;
  }
}

// Whether `c` has been closed beneath its peer: a read ends at once.
Task<bool> Ended(ConnPtr c) {
  std::array<std::byte, 16> buf;
  IoResult r = co_await c->Read(buf);
  co_return r.err && r.n == 0;
}

struct Sides {
  bool left_framed, right_framed;
  const char* name;
};
class CrossThreadRelay : public ::testing::TestWithParam<Sides> {};
INSTANTIATE_TEST_SUITE_P(Layers, CrossThreadRelay,
                         ::testing::Values(Sides{false, true, "PlainToFramed"}, Sides{true, false, "FramedToPlain"},
                                           Sides{true, true, "Framed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that sends `total` bytes of the stream `out` while it reads the stream `in` to its end:
// how many bytes of it arrived.
Task<size_t> Exchange(ConnPtr c, size_t total, uint32_t out, uint32_t in) {
  auto [sent, got] = co_await (Send(c, total, out) && Receive(c, in));
  EXPECT_FALSE(sent) << sent.Message();
  co_return got;
}

TEST_P(CrossThreadRelay, LargeStreamsBothWaysAtOnce) {
  TwoThreads threads;
  CoRunner run;
  run.Run(
      [&]() -> Task<void> {
        auto left = co_await MakeSide(threads.ex(0), GetParam().left_framed);
        auto right = co_await MakeSide(threads.ex(1), GetParam().right_framed);
        EXPECT_FALSE(OnOneContext(left.relayed->GetExecutor(), right.relayed->GetExecutor()));
        constexpr size_t kTotal = 64 << 20;
        auto [at_left, at_right] =
            co_await (On(threads.ex(0), Relay(left.relayed, right.relayed)) &&
                      (On(threads.ex(0), Exchange(left.peer, kTotal, 1, 2)) &&
                       On(threads.ex(1), Exchange(right.peer, kTotal, 2, 1))));
        EXPECT_EQ(at_right, kTotal) << "left to right";
        EXPECT_EQ(at_left, kTotal) << "right to left";
      }(),
      std::chrono::seconds(300));
}

// One side ends its stream: the far side reads its end while the other direction keeps flowing,
// and both relayed connections are closed once both directions have ended.
TEST(CrossThreadRelay, HalfCloseLetsTheOtherDirectionFlow) {
  TwoThreads threads;
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto left = co_await MakeSide(threads.ex(0), false);
    auto right = co_await MakeSide(threads.ex(1), true);
    auto client = [](ConnPtr c) -> Task<size_t> {
      co_await c->Write("request");
      EXPECT_FALSE(c->CloseWrite());
      co_return co_await Receive(c, 7);  // the answer still comes after our half-close
    };
    auto server = [](ConnPtr s) -> Task<std::string> {
      std::string request = co_await ReadAll(s);  // the relay half-closed its side
      EXPECT_FALSE(co_await Send(s, 8 << 20, 7));
      co_return request;
    };
    auto [answer, request] = co_await (On(threads.ex(0), Relay(left.relayed, right.relayed)) &&
                                       (On(threads.ex(0), client(left.peer)) && On(threads.ex(1), server(right.peer))));
    EXPECT_EQ(answer, size_t{8 << 20});
    EXPECT_EQ(request, "request");
    EXPECT_TRUE(co_await On(threads.ex(0), Ended(left.peer)));
    EXPECT_TRUE(co_await On(threads.ex(1), Ended(right.peer)));
  }());
}

// A destination whose writes fail once `limit` bytes have gone through.
class FailingWrites final : public WrapperConn {
 public:
  FailingWrites(ConnPtr inner, size_t limit) : WrapperConn(std::move(inner)), limit_(limit) {}
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (written_ + data.size() > limit_) co_return IoResult{0, Error::New("broken pipe")};
    IoResult w = co_await inner_->Write(data);
    written_ += w.n;
    co_return w;
  }

 private:
  size_t limit_, written_ = 0;
};

// A source that records the failures reported to it and the thread they came on.
class Reporting final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  std::optional<Error> HandshakeFailure(const Error& err) override {
    reports.fetch_add(1, std::memory_order_relaxed);
    thread = std::this_thread::get_id();
    return std::nullopt;
  }
  std::atomic<int> reports{0};
  std::thread::id thread;
};

// A failed write ends both directions and closes both sides, while neither peer ever ends its
// stream; only a failed first write is reported to the source, on the source's thread.
TEST(CrossThreadRelay, AFailedWriteEndsBothDirections) {
  const struct {
    size_t limit;
    int reports;
  } cases[] = {{0, 1}, {1 << 20, 0}};
  for (const auto& c : cases) {
    TwoThreads threads;
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto left = co_await MakeSide(threads.ex(0), true);
      auto right = co_await MakeSide(threads.ex(1), false);
      auto source = std::make_shared<Reporting>(left.relayed);
      auto sink = std::make_shared<FailingWrites>(right.relayed, c.limit);
      auto [sent, got] = co_await (On(threads.ex(0), Relay(source, sink)) &&
                                   (On(threads.ex(0), Send(left.peer, 0, 3)) && On(threads.ex(1), Receive(right.peer, 3))));
      EXPECT_TRUE(sent) << "the client's side was closed";
      EXPECT_LE(got, c.limit);
      EXPECT_EQ(source->reports.load(), c.reports) << c.limit;
      if (c.reports > 0) { EXPECT_EQ(source->thread, threads.id(0)); }
    }());
  }
}

// A relay cancelled while both sides are open closes both and returns only once all of it has
// ended, holding no chunk any more.
TEST(CrossThreadRelay, CancellationClosesBothAndReturns) {
  testing::PoolCounter pool;
  TwoThreads threads;
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto left = co_await MakeSide(threads.ex(0), true);
    auto right = co_await MakeSide(threads.ex(1), true);
    auto answer = [](ConnPtr s) -> Task<std::string> {
      std::array<std::byte, 4> buf;
      IoResult r = co_await ReadFull(*s, buf);
      co_await s->Write("pong");
      co_return Text(std::span(buf).first(r.n));
    };
    auto ask = [](ConnPtr c) -> Task<std::string> {
      co_await c->Write("ping");
      std::array<std::byte, 4> buf;
      IoResult r = co_await ReadFull(*c, buf);
      co_return Text(std::span(buf).first(r.n));
    };
    // The exchange ends first, which cancels the relay.
    auto exchanged = co_await (On(threads.ex(0), Relay(left.relayed, right.relayed)) ||
                               (On(threads.ex(0), ask(left.peer)) && On(threads.ex(1), answer(right.peer))));
    EXPECT_EQ(exchanged.index(), 1u);
    if (exchanged.index() == 1) {
      EXPECT_EQ(std::get<1>(exchanged), std::make_tuple(std::string("pong"), std::string("ping")));
    }
    EXPECT_TRUE(co_await On(threads.ex(0), Ended(left.peer)));
    EXPECT_TRUE(co_await On(threads.ex(1), Ended(right.peer)));
    EXPECT_EQ(pool.Gets(), pool.Puts());
  }());
}

// Bytes a wrapper over the source already holds go out first; between exchanges a direction
// whose source is a socket waits for data holding no chunk.
TEST(CrossThreadRelay, HeldBytesFirstAndNoChunkWhileIdle) {
  testing::PoolCounter pool;
  TwoThreads threads;
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto left = co_await MakeSide(threads.ex(0), false);
    auto right = co_await MakeSide(threads.ex(1), false);
    auto peek = [](ConnPtr client, ConnPtr inbound) -> Task<std::shared_ptr<BufferedConn>> {
      co_await client->Write("GET / HTTP/1.1\r\n");
      auto buffered = BufferedConn::New(inbound);
      auto [peeked, err] = co_await buffered->Peek(16);
      EXPECT_EQ(Text(peeked), "GET / HTTP/1.1\r\n");
      co_return buffered;
    };
    auto buffered = co_await On(threads.ex(0), peek(left.peer, left.relayed));
    auto server = [](ConnPtr s) -> Task<std::string> {
      std::array<std::byte, 16> buf;
      IoResult r = co_await ReadFull(*s, buf);
      co_await s->Write("answer");
      std::string rest = co_await ReadAll(s);
      s->CloseWrite();
      co_return Text(std::span(buf).first(r.n)) + rest;
    };
    auto client = [](ConnPtr c, testing::PoolCounter& pool) -> Task<std::string> {
      std::array<std::byte, 6> buf;
      IoResult r = co_await ReadFull(*c, buf);
      // The chunks come back from the other thread once written: a bounded wait for the last.
      EXPECT_TRUE(co_await testing::Eventually([&pool] { return pool.Gets() == pool.Puts(); }))
          << "a chunk is held while the connection is idle";
      c->CloseWrite();
      co_return Text(std::span(buf).first(r.n)) + co_await ReadAll(c);
    };
    auto [request, answer] = co_await (On(threads.ex(0), Relay(buffered, right.relayed)) &&
                                       (On(threads.ex(1), server(right.peer)) && On(threads.ex(0), client(left.peer, pool))));
    EXPECT_EQ(request, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(answer, "answer");
  }());
}

}  // namespace
}  // namespace ferrox::common::net::relay_pipe_test
