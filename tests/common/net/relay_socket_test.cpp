#include "common/net/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <random>

#include "common/net/buffered_conn.hpp"
#include "common/net/read_full.hpp"
#include "common/net/splice.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/pool/pool_counter.hpp"
#include "support/co_run.hpp"
#include "support/counting_conn.hpp"

namespace ferrox::common::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::CoRunner;
using testing::Text;

// A connected pair of loopback TCP connections: {dialer's end, acceptor's end}.
Task<std::pair<ConnPtr, ConnPtr>> SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(listener.has_value());
  auto ep = (*listener)->LocalEndpoint();
  auto [dialed, accepted] = co_await (TcpConn::Dial(ex, ep) && (*listener)->Accept());
  (*listener)->Close();
  co_return std::pair<ConnPtr, ConnPtr>{*dialed, *accepted};
}

Task<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await c->Read(buf);
    out += Text(std::span(buf).first(r.n));
    if (r.err) {
      EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
      co_return out;
    }
  }
}

// Socket-to-socket relays run once through the kernel pipe and once through the chunk copy.
class SocketRelay : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetDirectTransfer(GetParam()); }
  void TearDown() override { SetDirectTransfer(true); }
};
INSTANTIATE_TEST_SUITE_P(Paths, SocketRelay, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "Chunked"; });

TEST_P(SocketRelay, HalfCloseLetsTheOtherDirectionFinish) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();

    auto client_side = [](ConnPtr c) -> Task<std::string> {
      co_await c->Write("request");
      EXPECT_FALSE(c->CloseWrite());
      co_return co_await ReadAll(c);  // the answer still arrives after our half-close
    };
    auto server_side = [](ConnPtr s) -> Task<std::string> {
      std::string req = co_await ReadAll(s);  // EOF: the relay half-closed its outbound side
      co_await s->Write("answer after the request ended");
      s->CloseWrite();
      co_return req;
    };
    auto [answer, request] = co_await (Relay(inbound, outbound) && (client_side(client) && server_side(server)));
    EXPECT_EQ(request, "request");
    EXPECT_EQ(answer, "answer after the request ended");
    // Both relayed connections are closed once both directions ended.
    std::array<std::byte, 4> buf;
    EXPECT_TRUE((co_await inbound->Read(buf)).err);
    EXPECT_TRUE((co_await outbound->Read(buf)).err);
  }());
}

// An accepted socket tells each read whether anything is left (TCP_INQ), and the copy then waits
// instead of reading again: every message of a conversation still arrives as soon as it is sent,
// and an end queued right behind the last bytes (read with them in one call) still ends the copy.
TEST_P(SocketRelay, ConversationAndAnEndQueuedBehindTheLastBytesArrive) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    EXPECT_TRUE(inbound->KernelStream()->ReportsQueued());
    EXPECT_FALSE(outbound->KernelStream()->ReportsQueued());

    auto client_side = [](ConnPtr c) -> Task<std::string> {
      std::array<std::byte, 64> buf;
      std::string echoes;
      for (int i = 0; i < 20; ++i) {
        co_await c->Write(fmt::format("ping {:02}", i));
        auto r = co_await ReadFull(*c, std::span(buf).first(7));
        echoes += Text(std::span(buf).first(r.n));
      }
      // The last bytes and the end in one go: both are queued before the relay reads again.
      const int fd = c->NativeHandle();
      EXPECT_EQ(::send(fd, "tail", 4, MSG_NOSIGNAL), 4);
      EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
      echoes += co_await ReadAll(c);
      co_return echoes;
    };
    auto server_side = [](ConnPtr s) -> Task<std::string> {
      std::array<std::byte, 64> buf;
      for (int i = 0; i < 20; ++i) {
        auto r = co_await ReadFull(*s, std::span(buf).first(7));
        EXPECT_EQ(Text(std::span(buf).first(r.n)), fmt::format("ping {:02}", i));
        co_await s->Write(std::span(buf).first(r.n));
      }
      std::string rest = co_await ReadAll(s);  // ends only once the client's end came through
      s->CloseWrite();
      co_return rest;
    };
    auto [echoes, rest] = co_await (Relay(inbound, outbound) && (client_side(client) && server_side(server)));
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += fmt::format("ping {:02}", i);
    EXPECT_EQ(echoes, expected);
    EXPECT_EQ(rest, "tail");
  }());
}

// Two socket pairs, the client's first line sent and its first `peek` bytes peeked through a
// BufferedConn over the inbound end.
struct Peeked {
  ConnPtr client;
  std::shared_ptr<BufferedConn> buffered;
  ConnPtr outbound, server;
};
Task<Peeked> PeekedInbound(size_t peek) {
  const std::string line = "GET / HTTP/1.1\r\n";
  auto [client, inbound] = co_await SocketPair();
  auto [outbound, server] = co_await SocketPair();
  co_await client->Write(line);
  auto buffered = BufferedConn::New(inbound);
  auto [peeked, err] = co_await buffered->Peek(peek);
  EXPECT_EQ(Text(peeked), line.substr(0, peek));
  co_return Peeked{client, buffered, outbound, server};
}

TEST(Relay, PeekedBytesReachTheFarSideFirst) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, buffered, outbound, server] = co_await PeekedInbound(3);

    auto client_side = [](ConnPtr c) -> Task<void> {
      co_await c->Write("Host: x\r\n\r\n");
      c->CloseWrite();
      co_await ReadAll(c);
    };
    auto server_side = [](ConnPtr s) -> Task<std::string> {
      std::string req = co_await ReadAll(s);
      s->CloseWrite();
      co_return req;
    };
    auto request = co_await (Relay(buffered, outbound) && (client_side(client) && server_side(server)));
    EXPECT_EQ(request, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }());
}

using testing::CountingConn;

// Once the bytes a BufferedConn holds are sent, the copy finds the sockets beneath it and the
// wrappers over it: on either path nothing more passes through the wrappers' own Read and Write.
TEST_P(SocketRelay, CopyGoesBeneathReplaceableWrappers) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, buffered, outbound, server] = co_await PeekedInbound(16);
    auto src = std::make_shared<CountingConn>(buffered);
    auto dst = std::make_shared<CountingConn>(outbound);

    const std::string rest(100000, 'x');
    auto client_side = [](ConnPtr c, std::string rest) -> Task<void> {
      co_await c->Write(rest);
      c->CloseWrite();
    };
    auto copy = [](ConnPtr dst, ConnPtr src) -> Task<IoResult> {
      IoResult r = co_await Copy(*dst, *src);
      dst->CloseWrite();
      co_return r;
    };
    auto [r, request] = co_await (copy(dst, src) && (client_side(client, rest) && ReadAll(server)));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(request, "GET / HTTP/1.1\r\n" + rest);
    EXPECT_EQ(r.n, request.size());
    EXPECT_EQ(dst->written, 16u) << "only the held bytes";
    EXPECT_EQ(src->read, 0u);
  }());
}

// Between exchanges a relayed connection waits for data holding no pooled chunk, in both
// directions and on both paths, also beneath a wrapper that held bytes first.
TEST_P(SocketRelay, AnIdleRelayHoldsNoChunk) {
  testing::PoolCounter pool;
  CoRunner run;
  run.Run([&pool]() -> Task<void> {
    auto [client, buffered, outbound, server] = co_await PeekedInbound(4);
    auto exchange = [&pool](ConnPtr client, ConnPtr server) -> Task<void> {
      std::array<std::byte, 64> buf;
      auto up = co_await server->Read(buf);  // the peeked line, then the rest
      std::string got = Text(std::span(buf).first(up.n));
      while (got.size() < 16 && !up.err) {
        up = co_await server->Read(buf);
        got += Text(std::span(buf).first(up.n));
      }
      EXPECT_EQ(got, "GET / HTTP/1.1\r\n");
      co_await server->Write("answer");
      auto down = co_await client->Read(buf);
      EXPECT_EQ(Text(std::span(buf).first(down.n)), "answer");
      for (int i = 0; i < 5; ++i) co_await testing::Sleep(std::chrono::milliseconds(10));
      EXPECT_EQ(pool.Gets(), pool.Puts()) << "a chunk is held while the connection is idle";
      client->CloseWrite();
      server->CloseWrite();
    };
    co_await (Relay(buffered, outbound) && exchange(client, server));
  }());
}

std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes all of `data` to `c`, then ends its side.
Task<void> SendAndEnd(ConnPtr c, const std::string& data) {
  auto w = co_await c->Write(testing::Bytes(data));
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(c->CloseWrite());
}

TEST_P(SocketRelay, LargeStreamsArriveWholeBothWays) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    // Large enough to fill socket buffers and the pipe, so both sides wait for room along the way.
    const std::string up = Pattern(6 << 20, 1), down = Pattern(5 << 20, 2);
    auto [got_up, got_down] = co_await ((Relay(inbound, outbound) && SendAndEnd(client, up)) &&
                                        (SendAndEnd(server, down) && (ReadAll(server) && ReadAll(client))));
    EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size() << " bytes";
  }());
}

// A layer whose own exchange comes first and then hands the stream to the socket beneath, the way
// a flow goes direct: it counts what passes its own Read and Write and declares each direction
// replaceable once that direction has passed something.
struct HandOverConn final : ferrox::testing::CountingConn {
  using CountingConn::CountingConn;
  ConnPtr Upstream() const override { return read > 0 || written > 0 ? inner_ : nullptr; }
  bool ReaderReplaceable() const override { return read > 0; }
  bool WriterReplaceable() const override { return written > 0; }
};

// A copy that started through such a layer moves beneath it once it has handed over: the layer
// sees only the first chunk of each direction, and every byte still arrives in order.
TEST_P(SocketRelay, CopyMovesBeneathALayerThatHandsOver) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    auto layer = std::make_shared<HandOverConn>(outbound);
    const std::string up = Pattern(3 << 20, 3), down = Pattern(2 << 20, 4);
    auto [got_up, got_down] = co_await ((Relay(inbound, layer) && SendAndEnd(client, up)) &&
                                        (SendAndEnd(server, down) && (ReadAll(server) && ReadAll(client))));
    EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size() << " bytes";
    EXPECT_GT(layer->written, 0u);
    EXPECT_LE(layer->written, kRelayChunkSize);
    EXPECT_GT(layer->read, 0u);
    EXPECT_LE(layer->read, kRelayChunkSize);
  }());
}

TEST_P(SocketRelay, AResetOnOneSideEndsBoth) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    auto reset_soon = [](ConnPtr s) -> Task<void> {
      std::array<std::byte, 5> buf;
      auto r = co_await s->Read(buf);  // the relay is running once the first bytes arrive
      EXPECT_EQ(r.n, 5u);
      linger hard{1, 0};
      ::setsockopt(s->NativeHandle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      s->Close();
    };
    co_await client->Write("hello");
    // The client never ends its side: only the reset can end the relay.
    co_await (Relay(inbound, outbound) && reset_soon(server));
    std::array<std::byte, 4> buf;
    EXPECT_TRUE((co_await client->Read(buf)).err);
  }());
}

TEST_P(SocketRelay, CopyEndsAtTheReadDeadline) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    co_await client->Write("early");
    inbound->SetReadDeadline(DeadlineAfter(std::chrono::milliseconds(50)));
    auto r = co_await Copy(*outbound, *inbound);
    EXPECT_EQ(r.n, 5u);
    EXPECT_TRUE(r.err.IsTimeout()) << r.err.Message();
  }());
}

// A wrapper that also counts what moved beneath it, as the statistics wrapper does.
struct MovedCountingConn final : CountingConn {
  using CountingConn::CountingConn;
  void MovedBeneath(bool reading, size_t n) override { (reading ? moved_read : moved_written) += n; }
  size_t moved_read = 0, moved_written = 0;
};

// A relay between wrapped sockets tells each wrapper every byte that moved beneath it, on both
// sides and in both directions, and closes all of them at the end.
TEST_P(SocketRelay, WrappersAreToldWhatMovedBeneathThem) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    auto in = std::make_shared<MovedCountingConn>(inbound);
    auto out = std::make_shared<MovedCountingConn>(outbound);
    const std::string up = Pattern(3 << 20, 5), down = Pattern(200, 6);
    auto [got_up, got_down] = co_await ((Relay(in, out) && SendAndEnd(client, up)) &&
                                        (SendAndEnd(server, down) && (ReadAll(server) && ReadAll(client))));
    EXPECT_TRUE(got_up == up && got_down == down);
    EXPECT_EQ(in->moved_read, up.size());
    EXPECT_EQ(out->moved_written, up.size());
    EXPECT_EQ(out->moved_read, down.size());
    EXPECT_EQ(in->moved_written, down.size());
    EXPECT_EQ(in->read + in->written + out->read + out->written, 0u);
    std::array<std::byte, 4> buf;
    EXPECT_TRUE((co_await inbound->Read(buf)).err.Is(Error::Closed()));
    EXPECT_TRUE((co_await outbound->Read(buf)).err.Is(Error::Closed()));
  }());
}

// A relay task that is cancelled (here by `||`, once the server has seen the first bytes) closes
// both connections and returns; its clients see their connections end.
TEST_P(SocketRelay, CancellingTheRelayClosesBoth) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    auto first_bytes = [](ConnPtr s) -> Task<size_t> {
      std::array<std::byte, 5> buf;
      co_return (co_await s->Read(buf)).n;
    };
    co_await client->Write("hello");
    auto done = co_await (Relay(inbound, outbound) || first_bytes(server));
    EXPECT_EQ(done.index(), 1u);
    std::array<std::byte, 4> buf;
    EXPECT_TRUE((co_await client->Read(buf)).err);
    EXPECT_TRUE((co_await server->Read(buf)).err);
    // The task goes on awaiting after its cancellation.
    co_await testing::Sleep(std::chrono::milliseconds(1));
  }());
}

// A destination that writes in small pieces of varying size and lets everything else run between
// them (the other direction, the source's arrivals); it refuses everything past `limit` bytes.
struct SlowWriter final : WrapperConn {
  SlowWriter(ConnPtr inner, size_t limit) : WrapperConn(std::move(inner)), limit(limit) {}
  ConnPtr Upstream() const override { return nullptr; }
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    size_t done = 0;
    Error err;
    while (done < data.size() && !err) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      const size_t n = std::min({data.size() - done, 1000 + passed % 3001, limit - passed});
      if (n == 0) {
        err = Error::New("refused");
        break;
      }
      IoResult w = co_await inner_->Write(data.subspan(done, n));
      done += w.n;
      passed += w.n;
      err = w.err;
    }
    co_return IoResult{done, err};
  }
  const size_t limit;
  size_t passed = 0;
};

constexpr size_t kSlowCopySize = 3 << 20;

// Under a destination slower than its source the chunk copy delivers every byte once and in order;
// a write that fails ends the copy with exactly the bytes written counted, and the destination's
// peer has those bytes alone.
TEST(Relay, ASlowWriterUnderAFastReaderLosesAndReordersNothing) {
  for (size_t limit : {SIZE_MAX, size_t{1234567}}) {
    SCOPED_TRACE(limit);
    CoRunner run;
    run.Run([limit]() -> Task<void> {
      auto [client, inbound] = co_await SocketPair();
      auto [outbound, server] = co_await SocketPair();
      auto dst = std::make_shared<SlowWriter>(outbound, limit);
      const std::string data = Pattern(kSlowCopySize, 7);
      auto send = [](ConnPtr c, const std::string& data) -> Task<void> {
        if (!(co_await c->Write(testing::Bytes(data))).err) c->CloseWrite();
      };
      auto copy = [](ConnPtr dst, ConnPtr src) -> Task<IoResult> {
        IoResult r = co_await Copy(*dst, *src);
        dst->Close();
        src->Close();  // a failed copy leaves the client's rest unread
        co_return r;
      };
      auto [r, got] = co_await (copy(dst, inbound) && (send(client, data) && ReadAll(server)));
      const size_t expected = std::min(limit, kSlowCopySize);
      EXPECT_EQ(r.n, expected);
      EXPECT_EQ(bool(r.err), limit < kSlowCopySize) << r.err.Message();
      EXPECT_TRUE(got == data.substr(0, expected)) << got.size() << " of " << expected << " bytes";
    }());
  }
}

// Reads fail at once: a broken inbound side.
struct BrokenConn : WrapperConn {
  using WrapperConn::WrapperConn;
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::New("connection reset")}; }
};

TEST(Relay, AnErrorOnOneSideEndsBoth) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    auto broken = std::make_shared<BrokenConn>(inbound);
    // The server never ends its side: only the failure can end the relay.
    auto got = co_await (Relay(broken, outbound) && ReadAll(server));
    EXPECT_EQ(got, "");
    std::array<std::byte, 4> buf;
    auto r = co_await client->Read(buf);  // the inbound socket was closed
    EXPECT_TRUE(r.err);
  }());
}

}  // namespace
}  // namespace ferrox::common::net
