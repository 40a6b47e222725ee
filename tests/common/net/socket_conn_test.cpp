// Socket connections take data already waiting, and room already free, in the calling turn; the
// reactor is asked only when the socket would block. What that must not change: bytes arrive
// exact, the end of the stream and a reset read as before, Close from another thread ends a busy
// transfer, and a connection whose ends stay ready still lets the others on its thread run.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/unix_conn.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net::socket_conn_test {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;

struct Ends {
  std::shared_ptr<TcpListener> listener;
  ConnPtr client;
  ConnPtr server;
  void Close() {
    client->Close();
    server->Close();
    listener->Close();
  }
};

Task<Ends> Open() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = TcpListener::Listen(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(listener);
  auto [client, server] = co_await (TcpConn::Dial(ex, (*listener)->LocalEndpoint()) && (*listener)->Accept());
  EXPECT_TRUE(client && server);
  co_return Ends{*listener, *client, *server};
}

// Waits (bounded) until `conn`'s socket has something to read: data, an end or an error.
bool Readable(const ConnPtr& conn) {
  pollfd p{conn->NativeHandle(), POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xff);
  return s;
}

Task<std::string> ReadExactly(ConnPtr conn, size_t want) {
  std::string out;
  std::vector<std::byte> buf(48 * 1024);
  while (out.size() < want) {
    IoResult r = co_await conn->Read(std::span(buf).first(std::min(buf.size(), want - out.size())));
    out += Text(std::span(buf).first(r.n));
    if (r.err) break;
  }
  co_return out;
}

TEST(SocketConn, ReadyDataAndRoomAreTakenInTheCallingTurnAndLargeTransfersStayExact) {
  CoRunner runner(1);  // one thread: a queued completion would run after the marker posted first
  runner.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Ends e = co_await Open();
    bool marker = false;
    asio::post(ex, [&marker] { marker = true; });
    EXPECT_EQ((co_await e.server->Write("ready")).n, 5u);
    EXPECT_TRUE(Readable(e.client));
    std::vector<std::byte> buf(64);
    IoResult r = co_await e.client->Read(buf);
    EXPECT_EQ(Text(std::span(buf).first(r.n)), "ready");
    EXPECT_FALSE(marker) << "the read or the write waited for a scheduler turn";

    // Several MiB each way at once on the one thread, in writes larger than the socket buffers.
    const std::string up = Pattern(6 << 20, 1), down = Pattern(5 << 20, 2);
    auto [w1, w2, got_up, got_down] = co_await (e.client->Write(up) && e.server->Write(down) &&
                                                 ReadExactly(e.server, up.size()) && ReadExactly(e.client, down.size()));
    EXPECT_FALSE(w1.err || w2.err);
    EXPECT_TRUE(got_up == up) << got_up.size();
    EXPECT_TRUE(got_down == down) << got_down.size();
    e.Close();
  }());
}

TEST(SocketConn, PeerEndAndResetReadAndWriteAsBefore) {
  struct Case {
    const char* name;
    bool reset;            // the peer closes with a reset instead of ending its side
    const char* read_err;  // what the read of the waiting end gives
  };
  for (const Case& c : {Case{"end", false, "EOF"}, Case{"reset", true, "connection reset by peer"}}) {
    SCOPED_TRACE(c.name);
    CoRunner runner(1);
    runner.Run([&c]() -> Task<void> {
      Ends e = co_await Open();
      if (c.reset) {
        linger now{1, 0};
        ::setsockopt(e.server->NativeHandle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      e.server->Close();
      EXPECT_TRUE(Readable(e.client));
      std::vector<std::byte> buf(64);
      IoResult r = co_await e.client->Read(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Message(), c.read_err);
      IoResult w;
      for (int i = 0; i < 100 && !w.err; ++i) w = co_await e.client->Write(Pattern(64 * 1024, 3));
      EXPECT_TRUE(w.err.Message() == "broken pipe" || w.err.Message() == "connection reset by peer")
          << fmt::format("{}", w.err);
      e.Close();
    }());
  }
}

// Writes and reads until the connection fails; counts what it carried.
Task<Error> Pump(ConnPtr conn, bool write, std::atomic<size_t>* carried) {
  const std::string chunk = Pattern(256 * 1024, 4);
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    IoResult r = write ? co_await conn->Write(chunk) : co_await conn->Read(buf);
    *carried += r.n;
    if (r.err) co_return r.err;
  }
}

TEST(SocketConn, CloseFromAnotherThreadEndsABusyTransferOnBothSides) {
  CoRunner runner(1);
  runner.Run([]() -> Task<void> {
    Ends e = co_await Open();
    std::atomic<size_t> carried{0};
    std::thread closer([&carried, conn = e.client] {
      for (int i = 0; i < 5000 && carried < (32u << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      conn->Close();
    });
    auto [client_w, client_r, server_w, server_r] =
        co_await (Pump(e.client, true, &carried) && Pump(e.client, false, &carried) &&
                  Pump(e.server, true, &carried) && Pump(e.server, false, &carried));
    closer.join();
    EXPECT_GE(carried, 32u << 20);
    EXPECT_TRUE(client_w.IsClosed()) << fmt::format("{}", client_w);
    EXPECT_TRUE(client_r.IsClosed()) << fmt::format("{}", client_r);
    EXPECT_TRUE(server_r.IsEOF() || server_r.Message() == "connection reset by peer") << fmt::format("{}", server_r);
    EXPECT_TRUE(server_w.Message() == "broken pipe" || server_w.Message() == "connection reset by peer")
        << fmt::format("{}", server_w);
    e.Close();
  }());
}

TEST(SocketConn, AStreamWhoseEndsStayReadyLetsAnotherConnectionOnItsThreadRun) {
  CoRunner runner(1);
  runner.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A Unix-domain pair: a write lands in the peer's queue before it returns, so no read waits.
    asio::local::stream_protocol::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    ConnPtr writer = UnixConn::Make(std::move(a)), reader = UnixConn::Make(std::move(b));
    Ends other = co_await Open();
    bool other_done = false;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await asio::post(ex, asio::use_awaitable);  // from here on it runs only when the thread is free
          co_await other.client->Write("hello");
          EXPECT_EQ(co_await ReadExactly(other.server, 5), "hello");
          other_done = true;
        },
        asio::detached);
    // Each write finds room and each read finds the bytes just written: nothing here would wait.
    const std::string chunk = Pattern(4096, 5);
    int rounds = 0;
    for (; rounds < 20000 && !other_done; ++rounds) {
      co_await writer->Write(chunk);
      EXPECT_EQ((co_await ReadExactly(reader, chunk.size())).size(), chunk.size());
    }
    EXPECT_TRUE(other_done) << "the other connection never ran in " << rounds << " rounds";
    for (int i = 0; i < 5000 && !other_done; ++i) co_await testing::Sleep(std::chrono::milliseconds(1));
    writer->Close();
    reader->Close();
    other.Close();
  }());
}

// The relay's readiness wait (WaitReadyThen) after a drain, on either end (dialed, accepted). Its
// faults would be a wait that never ends for data already there, or one that ends too late.
struct ReadyOnce final : StreamSocket::ReadyWaiter {
  std::optional<Error> got;
  std::function<void()> then;
  void Ready(Error err) override {
    got = std::move(err);
    then();
  }
};

// Reads `conn`'s socket until it would block; what it read.
std::string Drain(StreamSocket& s) {
  std::string out;
  char buf[256];
  for (;;) {
    auto [n, err] = s.CallOnSocket([&](int fd) { return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
    if (n <= 0) {
      EXPECT_EQ(err, EAGAIN);
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// One WaitReadyThen in `d`, with `meanwhile` run once it is in flight; its outcome, or none when it
// did not end within 5 s.
Task<std::optional<Error>> WaitOnce(TcpConn& conn, StreamSocket::Dir d, const std::function<void()>& meanwhile) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(5));
  auto waiter = std::make_shared<ReadyOnce>();
  waiter->then = [timer] { timer->cancel(); };
  conn.WaitReadyThen(d, ex, waiter);
  meanwhile();
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return waiter->got;
}

TEST(SocketConn, AWaitAfterADrainEndsForDataThatCameBeforeItOrWhileItWaited) {
  for (bool dialed : {true, false}) {
    SCOPED_TRACE(dialed ? "dialed end waits" : "accepted end waits");
    CoRunner runner(1);
    runner.Run([dialed]() -> Task<void> {
      Ends e = co_await Open();
      auto& waiting = static_cast<TcpConn&>(*(dialed ? e.client : e.server));
      ConnPtr peer = dialed ? e.server : e.client;
      for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string msg = fmt::format("m{}", round);
        EXPECT_EQ(Drain(waiting), "");
        // Even rounds: the data comes after the drain and before the wait, and the reactor has seen
        // it by the time the wait starts. Odd rounds: it comes while the wait is in flight.
        auto send = [&] {
          EXPECT_EQ(::send(peer->NativeHandle(), msg.data(), msg.size(), MSG_NOSIGNAL), std::ssize(msg));
        };
        if (round % 2 == 0) {
          send();
          EXPECT_TRUE(Readable(dialed ? e.client : e.server));
          co_await testing::Sleep(std::chrono::milliseconds(2));  // the reactor's turn
        }
        auto got = co_await WaitOnce(waiting, StreamSocket::Dir::kRead, [&] {
          if (round % 2 == 1) send();
        });
        if (!got) {
          ADD_FAILURE() << "the wait did not end";
          break;
        }
        EXPECT_FALSE(*got) << fmt::format("{}", *got);
        // A wait may end for readiness seen before the drain: the data is then read on the next one.
        std::string read = Drain(waiting);
        if (read.empty()) {
          got = co_await WaitOnce(waiting, StreamSocket::Dir::kRead, [] {});
          EXPECT_TRUE(got && !*got) << "the second wait did not end for the data";
          read = Drain(waiting);
        }
        EXPECT_EQ(read, msg);
      }
      // A deadline and Close end a wait in flight.
      EXPECT_EQ(Drain(waiting), "");
      waiting.SetReadDeadline(Deadline::After(std::chrono::milliseconds(20)));
      auto got = co_await WaitOnce(waiting, StreamSocket::Dir::kRead, [] {});
      EXPECT_TRUE(got && got->IsTimeout()) << (got ? fmt::format("{}", *got) : "no end");
      waiting.SetReadDeadline(kNoDeadline);
      got = co_await WaitOnce(waiting, StreamSocket::Dir::kRead, [&] { waiting.Close(); });
      EXPECT_TRUE(got && got->IsClosed()) << (got ? fmt::format("{}", *got) : "no end");
      e.Close();
    }());
  }
}

}  // namespace
}  // namespace ferrox::common::net::socket_conn_test
