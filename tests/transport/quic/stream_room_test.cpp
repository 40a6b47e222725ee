// Room in a QUIC stream's send buffer handed to the writer: what a copy fills and commits arrives
// in order and nothing else does, and the relay reads straight into it through replaceable
// wrappers, which still hear of every byte.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "common/net/udp_conn.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/keypair.hpp"
#include "support/co_run.hpp"
#include "support/loopback_pair.hpp"
#include "support/stream_echo.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {
namespace {

using common::net::ConnPtr;
using testing::CoRunner;

std::shared_ptr<common::net::UdpConn> UdpOn(const Executor& ex) {
  return *common::net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// A client stream and the server's end of it, on one context.
struct StreamPair {
  ServerPtr server;
  ConnectionPtr client;
  ConnPtr mine, theirs;
};

Task<StreamPair> OpenPair(Executor ex) {
  using namespace asio::experimental::awaitable_operators;
  static const auto kp = *component::ca::NewRandomTLSKeyPair("p256");
  ServerOptions so;
  so.alpn = {"test"};
  so.cert_chain_pem = kp.cert_pem;
  so.key_pem = kp.key_pem;
  StreamPair p;
  p.server = *Server::Listen(UdpOn(ex), so);
  ClientOptions co;
  co.alpn = {"test"};
  co.insecure = true;
  auto accept = [](ServerPtr server) -> Task<ConnPtr> {
    auto c = co_await server->Accept();
    if (!c) co_return nullptr;
    auto s = co_await (*c)->AcceptStream();
    co_return s ? *s : nullptr;
  };
  auto dial = [](Executor ex, common::net::Addr to, ClientOptions co) -> Task<std::pair<ConnectionPtr, ConnPtr>> {
    auto c = co_await Dial(UdpOn(ex), to, co);
    if (!c) co_return std::pair<ConnectionPtr, ConnPtr>{};
    auto s = co_await (*c)->OpenStream();
    // The peer learns of a stream from its first bytes.
    if (s) co_await (*s)->Write(std::string_view("<"));
    co_return std::pair<ConnectionPtr, ConnPtr>{*c, s ? *s : nullptr};
  };
  auto [theirs, mine] = co_await (accept(p.server) && dial(ex, p.server->LocalAddr(), co));
  p.client = mine.first;
  p.mine = mine.second;
  p.theirs = theirs;
  co_return p;
}

// Everything after the opening "<".
Task<std::vector<std::byte>> Received(ConnPtr s) {
  auto all = co_await test::ReadToEnd(*s);
  if (!all.empty()) all.erase(all.begin());
  co_return all;
}

TEST(QuicStreamRoom, WhatIsCommittedArrivesInOrder) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto p = co_await OpenPair(co_await asio::this_coro::executor);
    EXPECT_TRUE(p.mine && p.theirs);
    if (!p.mine || !p.theirs) co_return;
    auto& s = *p.mine;
    EXPECT_TRUE(s.OffersWriteRoom());
    const auto payload = test::RandomPayload(200'000, 5);
    std::vector<std::byte> expected;
    size_t at = 0;
    // Asked for, filled, committed: a full commit, part of a fill, nothing, a large ask (room
    // ends with the chunk, never empty), an ask of none.
    struct Step {
      size_t ask, fill, commit;
    };
    const Step steps[] = {{100, 100, 100}, {5000, 10, 3}, {1000, 1000, 0}, {100'000, SIZE_MAX, SIZE_MAX}, {0, 1, 1},
                          {3000, 3000, 3000}};
    for (const Step& step : steps) {
      auto [room, err] = co_await s.WriteRoom(step.ask);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(room.empty());
      EXPECT_LE(room.size(), std::max<size_t>(step.ask, 1));
      const size_t fill = std::min(step.fill, room.size());
      std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), fill, room.begin());
      const size_t commit = std::min(step.commit, fill);
      IoResult w = co_await s.CommitWrite(commit);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, commit);
      expected.insert(expected.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.begin() + static_cast<std::ptrdiff_t>(at + commit));
      at += fill;
    }
    // Room never committed is taken back by the next write, which follows what went before.
    auto [room, err] = co_await s.WriteRoom(500);
    EXPECT_FALSE(err);
    std::fill(room.begin(), room.end(), std::byte{0xee});
    EXPECT_FALSE((co_await s.Write(std::string_view("tail"))).err);
    for (char ch : std::string_view("tail")) expected.push_back(std::byte(ch));
    s.CloseWrite();
    EXPECT_TRUE((co_await s.WriteRoom(10)).err);
    auto got = co_await Received(p.theirs);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    p.client->Close();
    p.server->Close();
  }());
}

// Filled room that the stream can no longer take (its writing side closed first, or a commit of
// more than was handed out) sends nothing, and the next write fails.
TEST(QuicStreamRoom, RoomTheStreamCannotTakeSendsNothing) {
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed before the commit" : "commit beyond the room");
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto p = co_await OpenPair(co_await asio::this_coro::executor);
      EXPECT_TRUE(p.mine && p.theirs);
      if (!p.mine || !p.theirs) co_return;
      auto [room, err] = co_await p.mine->WriteRoom(100);
      EXPECT_FALSE(err);
      std::fill(room.begin(), room.end(), std::byte{1});
      if (close_first) p.mine->CloseWrite();
      co_await p.mine->CommitWrite(close_first ? room.size() : room.size() + 1);
      EXPECT_TRUE((co_await p.mine->Write(std::string_view("x"))).err);
      p.mine->CloseWrite();
      EXPECT_TRUE((co_await Received(p.theirs)).empty());
      p.client->Close();
      p.server->Close();
    }());
  }
}

// A replaceable writer over the stream that hears what moved beneath it, as the statistics
// wrapper does.
struct Told : common::net::WrapperConn {
  using WrapperConn::WrapperConn;
  bool WriterReplaceable() const override { return true; }
  void MovedBeneath(bool reading, size_t n) override { (reading ? read : written) += n; }
  size_t read = 0, written = 0;
};

TEST(QuicStreamRoom, RelayReadsFromASocketIntoTheStream) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto p = co_await OpenPair(co_await asio::this_coro::executor);
    EXPECT_TRUE(p.mine && p.theirs);
    if (!p.mine || !p.theirs) co_return;
    auto [in, from] = co_await test::LoopbackConnPair();
    const auto payload = test::RandomPayload(12u << 20, 11);
    auto told = std::make_shared<Told>(p.mine);
    common::runtime::Spawn(
        co_await asio::this_coro::executor,
        [](ConnPtr in, std::vector<std::byte> payload) -> Task<void> {
          co_await in->Write(payload);
          in->CloseWrite();
        }(in, payload),
        "test feed");
    auto copy = [](std::shared_ptr<Told> dst, ConnPtr src) -> Task<IoResult> {
      IoResult r = co_await common::net::Copy(*dst, *src);
      common::net::HalfClose(*dst);
      co_return r;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [copied, got] = co_await (copy(told, from) && Received(p.theirs));
    EXPECT_FALSE(copied.err) << copied.err.Message();
    EXPECT_EQ(copied.n, payload.size());
    EXPECT_EQ(told->written, payload.size());
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    in->Close();
    from->Close();
    p.client->Close();
    p.server->Close();
  }(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace ferrox::transport::quic
