// Session resumption and 0-RTT between our QUIC client and server: early stream data that the
// server reads before the handshake completes, a server that refuses it (the bytes still arrive,
// once), a replayed first flight, and a server whose socket closes beneath it.
#include <atomic>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "common/net/udp_conn.hpp"
#include "support/co_run.hpp"
#include "support/packet_tap.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/test_verifier.hpp"

namespace ferrox::transport::quic {
namespace {

using common::net::Addr;
using common::net::UdpConn;
using testing::CoRunner;
using testing::Sleep;

std::shared_ptr<UdpConn> Udp(const Executor& ex, uint16_t port = 0) {
  auto pc = UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_TRUE(pc.has_value());
  return pc ? *pc : nullptr;
}

// Holds back the first datagram it receives for a while: the client cannot finish its handshake
// meanwhile, while what it sent at once has reached the server.
class SlowFirstReply final : public common::net::PacketConn {
 public:
  explicit SlowFirstReply(common::net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (!held_.exchange(true)) co_await Sleep(std::chrono::milliseconds(400));
    co_return r;
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override { return inner_->WriteTo(data, to); }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  common::net::PacketConnPtr inner_;
  std::atomic<bool> held_{false};
};

// What the server side saw: connections, and per stream the bytes and whether the handshake of
// its connection was complete when the first of them was read.
struct Seen {
  std::mutex mu;
  size_t connections = 0;
  std::vector<ConnectionPtr> conns;
  std::vector<std::vector<std::byte>> streams;
  std::vector<bool> completed_at_first_byte;
  uint64_t Bytes() {
    std::lock_guard lock(mu);
    uint64_t n = 0;
    for (auto& s : streams) n += s.size();
    return n;
  }
};

// Reads each stream to its end, keeps the bytes and echoes them back at the end.
Task<void> Record(ServerPtr server, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return;
    auto conn = *c;
    {
      std::lock_guard lock(seen->mu);
      ++seen->connections;
      seen->conns.push_back(conn);
    }
    common::runtime::Spawn(
        conn->GetExecutor(),
        [](ConnectionPtr conn, std::shared_ptr<Seen> seen) -> Task<void> {
          for (;;) {
            auto s = co_await conn->AcceptStream();
            if (!s) co_return;
            size_t slot = 0;
            {
              std::lock_guard lock(seen->mu);
              slot = seen->streams.size();
              seen->streams.emplace_back();
              seen->completed_at_first_byte.push_back(false);
            }
            std::vector<std::byte> all;
            std::vector<std::byte> buf(4096);
            for (;;) {
              auto r = co_await (*s)->Read(buf);
              if (r.n > 0 && all.empty()) {
                std::lock_guard lock(seen->mu);
                seen->completed_at_first_byte[slot] = conn->HandshakeCompleted();
              }
              all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
              if (r.err) break;
            }
            {
              std::lock_guard lock(seen->mu);
              seen->streams[slot] = all;
            }
            co_await (*s)->Write(all);
            (*s)->CloseWrite();
          }
        }(conn, seen),
        "test record");
  }
}

// A server that records what its clients send (nullptr when it could not listen).
struct Recording {
  ServerPtr server;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

Recording Serve(CoRunner& run, ServerOptions options, uint16_t port = 0) {
  Recording r;
  auto server = Server::Listen(Udp(run.executor(), port), std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  if (!server) return r;
  r.server = *server;
  common::runtime::Spawn(run.executor(), Record(r.server, r.seen), "test server");
  return r;
}

struct Pki {
  test::TestCA ca;
  test::IssuedCert leaf = ca.IssueLeaf();
  std::vector<uint8_t> ticket_key = std::vector<uint8_t>(64, 0x5a);

  ServerOptions Server(bool early) const {
    ServerOptions o;
    o.alpn = {"resume-test"};
    o.cert_chain_pem = ca.ChainPem(leaf);
    o.key_pem = leaf.key_pem;
    o.early_data = early;
    o.accept_early = early;
    o.ticket_key = ticket_key;
    return o;
  }
  ClientOptions Client(bool early) const {
    ClientOptions o;
    o.alpn = {"resume-test"};
    o.server_name = "localhost";
    o.verify = TrustingTestRoot(ca);
    o.early_data = early;
    return o;
  }
};

// Sends `payload` on a new stream, half-closes, and expects it back whole.
Task<void> RoundTrip(ConnectionPtr conn, std::vector<std::byte> payload) {
  auto s = co_await conn->OpenStream();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!s) co_return;
  EXPECT_FALSE((co_await (*s)->Write(payload)).err);
  (*s)->CloseWrite();
  std::vector<std::byte> back(payload.size());
  EXPECT_FALSE((co_await common::net::ReadFull(**s, back)).err);
  EXPECT_TRUE(back == payload);
}

// A full handshake that leaves a ticket behind for the next dial of the same server.
Task<void> FirstVisit(const Pki& pki, Executor ex, Addr server) {
  auto c = co_await Dial(Udp(ex), server, pki.Client(false));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (!c) co_return;
  EXPECT_FALSE((*c)->Resumed());
  // The ticket follows the handshake, ahead of any answer on a stream.
  co_await RoundTrip(*c, test::RandomPayload(100, 1));
  (*c)->Close();
}

TEST(QuicResumption, EarlyStreamReachesTheServerBeforeTheHandshakeCompletes) {
  CoRunner run;
  Pki pki;
  auto [server, seen] = Serve(run, pki.Server(true));
  ASSERT_TRUE(server);
  run.Run([&]() -> Task<void> {
    co_await FirstVisit(pki, run.executor(), server->LocalAddr());
    auto pc = std::make_shared<SlowFirstReply>(Udp(run.executor()));
    auto c = co_await Dial(pc, server->LocalAddr(), pki.Client(true));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) co_return;
    // Handed over at once, the handshake still ahead.
    EXPECT_FALSE((*c)->HandshakeCompleted());
    co_await RoundTrip(*c, test::RandomPayload(3000, 2));
    EXPECT_TRUE((*c)->Resumed());
    EXPECT_TRUE((*c)->EarlyDataAccepted());
    (*c)->Close();
  }(), std::chrono::seconds(30));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->streams.size(), 2u);
  EXPECT_TRUE(seen->completed_at_first_byte[0]);
  // The server read the second connection's stream while its handshake was still going on.
  EXPECT_FALSE(seen->completed_at_first_byte[1]);
  EXPECT_TRUE(seen->streams[1] == test::RandomPayload(3000, 2));
  ASSERT_EQ(seen->conns.size(), 2u);
  EXPECT_FALSE(seen->conns[0]->Resumed());
  EXPECT_TRUE(seen->conns[1]->Resumed());
  EXPECT_TRUE(seen->conns[1]->EarlyDataAccepted());
  server->Close();
}

TEST(QuicResumption, RefusedEarlyDataIsSentAgainAndArrivesOnce) {
  // The first server hands out a ticket; the second, on the same port and with the same ticket
  // key, refuses the 0-RTT data: it takes none at all (the session still resumes), or it now
  // offers smaller limits than the ticket's, so the ticket no longer opens.
  struct Case {
    std::string name;
    std::function<void(ServerOptions&)> second;
    bool resumed;
  } cases[] = {
      {"takes no early data", [](ServerOptions& o) { o.early_data = o.accept_early = false; }, true},
      {"smaller stream window", [](ServerOptions& o) { o.stream_window /= 2; }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CoRunner run;
    Pki pki;
    auto first = Serve(run, pki.Server(true));
    ASSERT_TRUE(first.server);
    const Addr addr = first.server->LocalAddr();
    run.Run(FirstVisit(pki, run.executor(), addr), std::chrono::seconds(20));
    first.server->Close();
    run.Run([]() -> Task<void> { co_await Sleep(std::chrono::milliseconds(50)); }());

    ServerOptions options = pki.Server(true);
    k.second(options);
    auto [second, seen] = Serve(run, options, addr.Port());
    ASSERT_TRUE(second);
    const auto a = test::RandomPayload(5000, 3);
    const auto b = test::RandomPayload(70, 4);
    run.Run([&]() -> Task<void> {
      auto c = co_await Dial(Udp(run.executor()), addr, pki.Client(true));
      EXPECT_TRUE(c.has_value()) << c.error().Message();
      if (!c) co_return;
      EXPECT_FALSE((*c)->HandshakeCompleted());
      // Two streams opened before the refusal, both with their bytes out as 0-RTT.
      auto s1 = co_await (*c)->OpenStream();
      auto s2 = co_await (*c)->OpenStream();
      EXPECT_TRUE(s1.has_value() && s2.has_value());
      if (!s1 || !s2) co_return;
      EXPECT_FALSE((co_await (*s1)->Write(a)).err);
      EXPECT_FALSE((co_await (*s2)->Write(b)).err);
      (*s1)->CloseWrite();
      (*s2)->CloseWrite();
      for (auto& [s, want] : {std::pair{*s1, a}, std::pair{*s2, b}}) {
        std::vector<std::byte> back(want.size());
        EXPECT_FALSE((co_await common::net::ReadFull(*s, back)).err);
        EXPECT_TRUE(back == want);
      }
      EXPECT_EQ((*c)->Resumed(), k.resumed);
      EXPECT_FALSE((*c)->EarlyDataAccepted());
      (*c)->Close();
    }(), std::chrono::seconds(30));
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->streams.size(), 2u);
    EXPECT_TRUE(seen->streams[0] == a);
    EXPECT_TRUE(seen->streams[1] == b);
    EXPECT_TRUE(seen->completed_at_first_byte[0]);
    second->Close();
  }
}

TEST(QuicResumption, ReplayedFirstFlightGetsNoEarlyData) {
  CoRunner run;
  Pki pki;
  auto [server, seen] = Serve(run, pki.Server(true));
  ASSERT_TRUE(server);
  const Addr addr = server->LocalAddr();
  auto tap = std::make_shared<test::TapPacketConn>(Udp(run.executor()));
  run.Run([&]() -> Task<void> {
    co_await FirstVisit(pki, run.executor(), addr);
    auto c = co_await Dial(tap, addr, pki.Client(true));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) co_return;
    co_await RoundTrip(*c, test::RandomPayload(200, 5));
    EXPECT_TRUE((*c)->EarlyDataAccepted());
    (*c)->Close();
    co_await Sleep(std::chrono::milliseconds(100));
  }(), std::chrono::seconds(30));
  ASSERT_EQ(seen->Bytes(), 300u);

  // The client's first flight, as an eavesdropper would have kept it: all it sent before the
  // server's first answer came.
  std::vector<std::vector<std::byte>> flight;
  for (auto& d : tap->Taken()) {
    if (!d.sent) break;
    flight.push_back(d.data);
  }
  ASSERT_FALSE(flight.empty());
  run.Run([&]() -> Task<void> {
    auto replayer = Udp(run.executor());
    for (auto& d : flight) co_await replayer->WriteTo(d, addr);
    co_await Sleep(std::chrono::milliseconds(800));
    replayer->Close();
  }());
  // The replay reached TLS (the server took it up as a connection) but its stream never arrived.
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->connections, 3u);
  EXPECT_EQ(seen->streams.size(), 2u);
  server->Close();
}

// A resumed handshake shows no certificate: a client whose own check would refuse the server
// (another root, as a pin of another key would) does not resume on a ticket another client earned.
TEST(QuicResumption, TicketServesOnlyAClientThatTrustsTheServer) {
  CoRunner run;
  Pki pki;
  test::TestCA other;
  auto [server, seen] = Serve(run, pki.Server(true));
  ASSERT_TRUE(server);
  run.Run([&]() -> Task<void> {
    co_await FirstVisit(pki, run.executor(), server->LocalAddr());
    for (const bool early : {false, true}) {
      ClientOptions o = pki.Client(early);
      o.verify = TrustingTestRoot(other);
      auto c = co_await Dial(Udp(run.executor()), server->LocalAddr(), o);
      EXPECT_FALSE(c.has_value());
    }
    // The ticket is still there for a client that trusts the server.
    auto c = co_await Dial(Udp(run.executor()), server->LocalAddr(), pki.Client(false));
    EXPECT_TRUE(c.has_value() && (*c)->Resumed());
    if (c) (*c)->Close();
  }(), std::chrono::seconds(30));
  server->Close();
}

TEST(QuicServer, AcceptEndsWhenItsSocketClosesBeneathIt) {
  CoRunner run;
  Pki pki;
  auto udp = Udp(run.executor());
  auto server = Server::Listen(udp, pki.Server(false));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  run.Run([&]() -> Task<void> {
    common::runtime::Spawn(
        run.executor(),
        [](std::shared_ptr<UdpConn> udp) -> Task<void> {
          co_await Sleep(std::chrono::milliseconds(100));
          udp->Close();
        }(udp),
        "test close");
    auto c = co_await (*server)->Accept();
    EXPECT_FALSE(c.has_value());
  }(), std::chrono::seconds(10));
  (*server)->Close();
}

}  // namespace
}  // namespace ferrox::transport::quic
