// mieru, our adapter against our server over TCP and UDP underlays: a stream and datagrams
// byte-exact, UDP sessions through a lossy relay, UDP data at low entropy, parallel sessions sharing underlays, idle
// underlays closed and full ones retired, the session's user and destination as the tunnel sees them, what first segments the server refuses and how (a wrong key drains silently, a proven
// key with a bad open closes at once; over UDP, wrong keys and replays get nothing), and the
// entry's refusals.
#include <gtest/gtest.h>

#include "adapter/outbound/mieru.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/mieru.hpp"
#include "listener/pair_matrix.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/lossy_udp_relay.hpp"
#include "support/stream_echo.hpp"
#include "transport/mieru/client.hpp"
#include "transport/mieru/codec.hpp"
#include "transport/mieru/request.hpp"
#include "transport/mieru/udp.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::mieru_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
namespace wire = transport::mieru;
using MieruListener = inbound::mieru::Listener;

constexpr std::string_view kMieruPassword = "wonderland";

config::MieruServer ServerRecord(std::string transport = "TCP") {
  config::MieruServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Transport = std::move(transport);
  r.Users = {{"alice", std::string(kMieruPassword)}, {"bob", "builder"}};
  return r;
}

std::shared_ptr<adapter::outbound::Mieru> Proxy(uint16_t port, std::string multiplexing = "",
                                                std::string handshake = "", std::string transport = "TCP",
                                                std::string pattern = "") {
  adapter::outbound::MieruOption o;
  o.Name = "mieru";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Transport = std::move(transport);
  o.UserName = "alice";
  o.Password = std::string(kMieruPassword);
  o.Multiplexing = std::move(multiplexing);
  o.HandshakeMode = std::move(handshake);
  o.TrafficPattern = std::move(pattern);
  o.UDP = true;
  return test::Made(adapter::outbound::NewMieru(o));
}

uint16_t ServerPort(const MieruListener& l) { return l.AddrList().at(0).Port(); }

// A StartedPair over `transport`.
StartedPair MieruPair(const std::string& transport) {
  return StartPairOf<MieruListener>(ServerRecord(transport),
                                    [&](uint16_t port) { return Proxy(port, "", "", transport); });
}

INSTANTIATE_TEST_SUITE_P(
    Mieru, ProtocolPair,
    ::testing::Values(PairRow{"mieru_tcp", [](const ServerCerts&) { return MieruPair("TCP"); }, 64 << 20, {},
                              std::chrono::seconds(240)},
                      PairRow{"mieru_udp", [](const ServerCerts&) { return MieruPair("UDP"); }, 16 << 20, {},
                              std::chrono::seconds(240)}),
    PairRowName);

// Over UDP every session is a reliable stream of its own: segments lost on the way (both ways) are
// sent again and the bytes still arrive whole and in order, on several sessions at once.
TEST(MieruPair, UdpSessionsSurviveLoss) {
  auto l = MieruListener::New(DirectTunnel(), {}, ServerRecord("UDP"));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run(2);
  ss_test::EchoServer echo(run.executor());
  test::LossyUdpRelay relay(run.executor(), ServerPort(**l), 5);
  auto proxy = Proxy(relay.Port(), "MULTIPLEXING_HIGH", "", "UDP");
  static constexpr int kStreams = 4;
  run.Run([&]() -> Task<void> {
    auto done = std::make_shared<std::atomic<int>>(0);
    const Executor ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i) {
      auto c = co_await test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port())));
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) co_return;
      ferrox::testing::Spawn(ex, [](constant::ConnPtr c, uint32_t seed, std::shared_ptr<std::atomic<int>> done) -> Task<void> {
        co_await test::ExpectEcho(c, seed, {}, 256 << 10);
        c->Close();
        done->fetch_add(1);
      }(*c, static_cast<uint32_t>(i + 7), done));
    }
    EXPECT_TRUE(co_await ferrox::testing::Eventually([done] { return done->load() == kStreams; }, std::chrono::seconds(150)));
  }(), std::chrono::seconds(180));
  EXPECT_GT(relay.Dropped(), 0u);
  proxy->Close();
  CloseAndWait(*l);
}

// With low entropy in both ends' patterns (each its own mode and rotation), every data datagram
// either way goes at low entropy, the open request carries nothing, and the bytes arrive whole.
TEST(MieruPair, UdpDataAtLowEntropy) {
  auto record = ServerRecord("UDP");
  record.TrafficPattern = "MgQIAxAg";  // mode 3, rotate left 2
  auto l = MieruListener::New(DirectTunnel(), {}, record);
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run(2);
  ss_test::EchoServer echo(run.executor());
  test::LossyUdpRelay relay(run.executor(), ServerPort(**l), 0);
  struct Seen {
    std::atomic<int> types[12]{};
    std::atomic<int> modes[12]{};
    std::atomic<size_t> open_payload{0};
  };
  auto seen = std::make_shared<Seen>();
  const auto hashed = wire::HashedPassword("alice", kMieruPassword);
  relay.Tap([seen, hashed](std::span<const std::byte> datagram) {
    const auto keys = wire::CandidateKeys(hashed, GetClock().Now().UnixMilli());
    auto opened = wire::OpenDatagram(keys, datagram, wire::CurrentMinute());
    if (!opened || opened->segment.meta.type >= 12) return;
    const auto& m = opened->segment.meta;
    ++seen->types[m.type];
    seen->modes[m.type] = m.low_entropy_mode;
    if (m.type == wire::kOpenSessionRequest) seen->open_payload += opened->segment.payload.size();
  });
  auto proxy = Proxy(relay.Port(), "", "", "UDP", "MgQIARAH");  // mode 1, rotate right 7
  auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
  ASSERT_TRUE(conn) << conn.error().Message();
  run.Run(test::ExpectEcho(*conn, 3, {}, 1 << 20), std::chrono::seconds(120));
  (*conn)->Close();
  proxy->Close();
  CloseAndWait(*l);
  EXPECT_GT(seen->types[wire::kDataClientToServerLowEntropy], 0);
  EXPECT_GT(seen->types[wire::kDataServerToClientLowEntropy], 0);
  EXPECT_EQ(seen->types[wire::kDataClientToServer], 0);
  EXPECT_EQ(seen->types[wire::kDataServerToClient], 0);
  EXPECT_EQ(seen->modes[wire::kDataClientToServerLowEntropy], 1);
  EXPECT_EQ(seen->modes[wire::kDataServerToClientLowEntropy], 3);
  EXPECT_EQ(seen->open_payload, 0u);
}

// An underlay that has carried its share of bytes takes no new sessions: every later dial goes
// elsewhere, however strongly the level favours reuse.
TEST(MieruPair, UnderlaysRetireByVolume) {
  auto l = MieruListener::New(DirectTunnel(), {}, ServerRecord("UDP"));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t port = ServerPort(**l);
  auto client = wire::Client::New(
      wire::ClientOptions{.username = "alice",
                          .password = std::string(kMieruPassword),
                          .server = "127.0.0.1",
                          .ports = {{port, port}},
                          .reuse_factor = 3,
                          .udp = true,
                          .retire_bytes = 64 << 10},
      nullptr, [ex = run.executor(), port](wire::ContextPtr, std::string) -> Task<Result<wire::PacketDial>> {
        auto pc = common::net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        if (!pc) co_return pc.error();
        co_return wire::PacketDial{*pc, test::LoopbackUdp(port)};
      });
  const auto request = wire::EncodeRequest(transport::socks5::kCmdConnect,
                                           transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", echo.Port())));
  auto first = run.Run(client->Dial(context::Context::Background(), request));
  ASSERT_TRUE(first) << first.error().Message();
  const std::string retired = (*first)->LocalAddr().String();
  run.Run(test::ExpectEcho(*first, 3, {}, 128 << 10), std::chrono::seconds(60));
  for (int i = 0; i < 4; ++i) {
    auto next = run.Run(client->Dial(context::Context::Background(), request));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_NE((*next)->LocalAddr().String(), retired) << i;
    EXPECT_EQ(run.Run(test::EchoOnce(*next, "after")), "after");
    (*next)->Close();
  }
  client->Close();
  CloseAndWait(*l);
}

TEST(MieruPair, ParallelSessionsShareUnderlays) {
  auto l = MieruListener::New(DirectTunnel(), {}, ServerRecord());
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run(2);
  ss_test::EchoServer echo(run.executor());
  auto proxy = Proxy(ServerPort(**l), "MULTIPLEXING_HIGH");
  static constexpr int kStreams = 16;
  run.Run([&]() -> Task<void> {
    std::vector<constant::ConnPtr> conns;
    for (int i = 0; i < kStreams; ++i) {
      auto c = co_await test::Dial(proxy, test::Dest(fmt::format("localhost:{}", echo.Port())));
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) co_return;
      conns.push_back(*c);
    }
    // Every session moves its own bytes at the same time as the others.
    auto done = std::make_shared<std::atomic<int>>(0);
    const Executor ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; ++i) {
      ferrox::testing::Spawn(ex, [](constant::ConnPtr c, uint32_t seed, std::shared_ptr<std::atomic<int>> done) -> Task<void> {
        co_await test::ExpectEcho(c, seed, {}, 256 << 10);
        c->Close();
        done->fetch_add(1);
      }(conns[i], static_cast<uint32_t>(i), done));
    }
    EXPECT_TRUE(co_await ferrox::testing::Eventually([done] { return done->load() == kStreams; }, std::chrono::seconds(60)));
  }(), std::chrono::seconds(90));
  // With reuse factor 3, each dial opens a new underlay with chance 1/(3n+1): 16 dials need far
  // fewer than 16 underlays.
  EXPECT_LT(proxy->client().NumUnderlays(), 8u);
  EXPECT_GE(proxy->client().NumUnderlays(), 1u);
  proxy->Close();
  CloseAndWait(*l);
}

TEST(MieruPair, UnderlaysWithoutSessionsClose) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  auto l = MieruListener::New(DirectTunnel(), {}, ServerRecord());
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  // Without reuse an idle underlay goes at the next checks; with it, after two idle minutes.
  for (const std::string_view level : {"MULTIPLEXING_OFF", "MULTIPLEXING_LOW"}) {
    SCOPED_TRACE(level);
    auto proxy = Proxy(ServerPort(**l), std::string(level));
    auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(run.Run(test::EchoOnce(*conn, "idle soon")), "idle soon");
    EXPECT_EQ(proxy->client().NumUnderlays(), 1u);
    (*conn)->Close();
    EXPECT_TRUE(ferrox::testing::WaitFor([&] {
      ::usleep(5 * 1000);
      clock->Advance(std::chrono::seconds(15));
      return proxy->client().NumUnderlays() == 0;
    }));
    proxy->Close();
  }
  CloseAndWait(*l);
}

TEST(MieruServer, SessionsReachTheTunnelWithUserAndDestination) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  tunnel->reply = "pong";
  auto l = MieruListener::New(tunnel, {}, ServerRecord());
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  // Without waiting for the reply, the request goes out with "ping" and the first read takes the
  // reply before "pong".
  auto proxy = Proxy(ServerPort(**l), "MULTIPLEXING_OFF");
  auto eager = Proxy(ServerPort(**l), "", "HANDSHAKE_NO_WAIT");
  for (const auto& [p, dest] : {std::pair{proxy, "example.invalid:443"}, std::pair{proxy, "[::ffff:192.0.2.7]:80"},
                                std::pair{eager, "example.invalid:8443"}}) {
    auto conn = run.Run(test::Dial(p, test::Dest(dest)));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(run.Run(test::EchoOnce(*conn, "ping")), "pong");
    (*conn)->Close();
  }
  ASSERT_TRUE(tunnel->WaitFor(3));
  const auto records = tunnel->Records();
  EXPECT_EQ(records[0]->Type, constant::Type::kMieru);
  EXPECT_EQ(records[0]->InUser, "alice");
  EXPECT_EQ(records[0]->InName, "DEFAULT-MIERU");
  EXPECT_EQ(records[0]->Host, "example.invalid");
  EXPECT_EQ(records[0]->DstPort, 443);
  EXPECT_EQ(records[1]->Host, "");
  EXPECT_EQ(records[1]->DstIP.String(), "192.0.2.7");
  EXPECT_EQ(records[1]->SourceAddress().substr(0, 10), "127.0.0.1:");
  EXPECT_EQ(records[2]->DstPort, 8443);
  proxy->Close();
  eager->Close();
  CloseAndWait(*l);
}

// A client's first segment: an open of session `id` (type `type`) under the key of `password`'s
// slot now.
std::string FirstSegment(std::string_view password, uint8_t type, uint32_t id) {
  const auto key = wire::KeyFor(wire::HashedPassword("alice", password), wire::SlotOf(GetClock().Now().UnixMilli()));
  std::vector<std::byte> out;
  wire::StreamSealer sealer(key, wire::Shaping{}.NewNonce("alice"));
  sealer.Append(wire::Metadata{.type = type, .timestamp = wire::CurrentMinute(), .session_id = id}, {}, {}, {}, out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

TEST(MieruServer, FirstSegmentsRefused) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  auto l = MieruListener::New(DirectTunnel(), {}, ServerRecord());
  ASSERT_TRUE(l) << l.error().Message();
  // Nothing comes back; the connection ends only once the drain's random while (at most a minute
  // on the clock) is over.
  auto drained = [&](RawClient& client) {
    EXPECT_TRUE(ferrox::testing::WaitFor([&] {
      ::usleep(20 * 1000);
      clock->Advance(std::chrono::seconds(61));
      return !client.Quiet();
    }));
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
  };
  const struct {
    std::string name;
    uint8_t type;
    uint32_t id;
    bool answered;  // else closed at once: the key is proven, the open is not
  } proven[] = {
      {"right key", wire::kOpenSessionRequest, 9, true},
      {"session ID 0", wire::kOpenSessionRequest, 0, false},
      {"data before any open", wire::kDataClientToServer, 9, false},
  };
  for (const auto& c : proven) {
    SCOPED_TRACE(c.name);
    RawClient client(ServerPort(**l));
    ASSERT_TRUE(client.ok());
    client.Send(FirstSegment(kMieruPassword, c.type, c.id));
    if (c.answered) {
      // The server's nonce and its sealed openSessionResponse, then whatever padding it chose.
      EXPECT_EQ(client.ReadN(72).size(), 72u);
      continue;
    }
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
  }
  // A replayed first segment, even one that authenticates, is drained like a wrong key.
  const std::string first = FirstSegment(kMieruPassword, wire::kOpenSessionRequest, 11);
  RawClient original(ServerPort(**l));
  original.Send(first);
  EXPECT_EQ(original.ReadN(72).size(), 72u);
  RawClient replay(ServerPort(**l));
  replay.Send(first);
  drained(replay);

  RawClient wrong(ServerPort(**l));
  wrong.Send(FirstSegment("looking glass", wire::kOpenSessionRequest, 9));
  drained(wrong);
  CloseAndWait(*l);
}

// Over UDP only a datagram that authenticates, from the address that first sent it, opens a
// session. A wrong key and a capture replayed from elsewhere get nothing: the first datagram back
// is the answer to a good open sent after them, as the server takes datagrams in turn.
TEST(MieruServer, UdpOpensRefused) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  auto l = MieruListener::New(DirectTunnel(), {}, ServerRecord("UDP"));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  const auto server = test::LoopbackUdp(ServerPort(**l));
  auto key = [](std::string_view password) {
    return wire::KeyFor(wire::HashedPassword("alice", password), wire::SlotOf(GetClock().Now().UnixMilli()));
  };
  auto open = [&](std::string_view password, uint32_t id) {
    return wire::SealDatagram(key(password), wire::Shaping{}.NewNonce("alice"),
                              wire::Metadata{.type = wire::kOpenSessionRequest,
                                             .timestamp = wire::CurrentMinute(),
                                             .session_id = id},
                              {}, {}, {});
  };
  // The session the first datagram back answers, and its type.
  auto answer = [&](common::net::UdpConn& sock) -> Task<std::pair<uint32_t, int>> {
    std::vector<std::byte> buf(1500);
    sock.SetReadDeadline(common::net::DeadlineAfter(std::chrono::seconds(20)));
    auto r = co_await sock.ReadFrom(buf);
    if (r.err) co_return std::pair<uint32_t, int>{0, -1};
    const wire::Key k = key(kMieruPassword);
    auto opened = wire::OpenDatagram(std::span(&k, 1), std::span(buf).first(r.n), wire::CurrentMinute());
    if (!opened) co_return std::pair<uint32_t, int>{0, -2};
    co_return std::pair<uint32_t, int>{opened->segment.meta.session_id, opened->segment.meta.type};
  };
  const asio::ip::udp::endpoint any(asio::ip::address_v4::loopback(), 0);
  auto a = *common::net::UdpConn::Listen(run.executor(), any);
  auto b = *common::net::UdpConn::Listen(run.executor(), any);
  const auto first = open(kMieruPassword, 21);
  run.Run(a->WriteTo(first, server));
  EXPECT_EQ(run.Run(answer(*a)), (std::pair<uint32_t, int>{21, wire::kOpenSessionResponse}));
  run.Run(b->WriteTo(first, server));
  run.Run(b->WriteTo(open("looking glass", 22), server));
  run.Run(b->WriteTo(open(kMieruPassword, 23), server));
  EXPECT_EQ(run.Run(answer(*b)), (std::pair<uint32_t, int>{23, wire::kOpenSessionResponse}));
  a->Close();
  b->Close();
  // Close ends the sessions still waiting for their requests, and waits for them: once it
  // returns, nothing they started is left waiting on the clock (their timers, the request's
  // deadline) to run after the clock is gone.
  (*l)->Close();
  EXPECT_TRUE((*l)->Done());
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST(MieruServer, EntryRefusals) {
  auto entry = [](std::string yaml_transport, std::map<std::string, std::string> users, std::string port,
                  std::string pattern = "") {
    inbound::MieruOption o;
    o.Base.NameStr = "m";
    o.Base.Listen = "127.0.0.1";
    o.Base.Port = std::move(port);
    o.Server.Transport = std::move(yaml_transport);
    o.Server.Users = std::move(users);
    o.Server.TrafficPattern = std::move(pattern);
    auto made = inbound::NewMieru(std::move(o));
    return made ? std::string() : made.error().Message();
  };
  const std::map<std::string, std::string> users{{"alice", "wonderland"}};
  EXPECT_EQ(entry("TCP", users, "2000-2010,3000"), "");
  EXPECT_EQ(entry("tcp", users, "2000"),
            "failed to build mieru server config: failed to validate mieru option: transport must be TCP or UDP");
  EXPECT_EQ(entry("TCP", {}, "2000"), "failed to build mieru server config: failed to validate mieru option: users is empty");
  EXPECT_EQ(entry("TCP", {{"alice", ""}}, "2000"),
            "failed to build mieru server config: failed to validate mieru option: password is empty");
  EXPECT_EQ(entry("TCP", users, "2000", "Dg=="),
            "failed to build mieru server config: failed to validate mieru option: failed to decode traffic pattern "
            "\"Dg==\": invalid wire type 6");
  EXPECT_EQ(entry("TCP", users, ""), "failed to build mieru server config: port is not set");
}

}  // namespace
}  // namespace ferrox::listener::mieru_test
