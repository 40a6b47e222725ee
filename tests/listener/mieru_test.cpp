// mieru, our adapter against our server over TCP underlays: a stream and datagrams byte-exact,
// parallel sessions sharing underlays, idle underlays closed, the session's user and destination as the tunnel sees
// them, what first segments the server refuses and how (a wrong key drains silently, a proven
// key with a bad open closes at once), and the entry's refusals.
#include <gtest/gtest.h>

#include "adapter/outbound/mieru.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/mieru.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/stream_echo.hpp"
#include "transport/mieru/codec.hpp"
#include "transport/mieru/request.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::mieru_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
namespace wire = transport::mieru;
using MieruListener = inbound::mieru::Listener;

constexpr std::string_view kMieruPassword = "wonderland";

config::MieruServer ServerRecord() {
  config::MieruServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Transport = "TCP";
  r.Users = {{"alice", std::string(kMieruPassword)}, {"bob", "builder"}};
  return r;
}

std::shared_ptr<adapter::outbound::Mieru> Proxy(uint16_t port, std::string multiplexing = "",
                                                std::string handshake = "") {
  adapter::outbound::MieruOption o;
  o.Name = "mieru";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = std::string(kMieruPassword);
  o.Multiplexing = std::move(multiplexing);
  o.HandshakeMode = std::move(handshake);
  o.UDP = true;
  return test::Made(adapter::outbound::NewMieru(o));
}

uint16_t ServerPort(const MieruListener& l) { return l.AddrList().at(0).Port(); }

TEST(MieruPair, StreamAndDatagramsByteExact) {
  auto l = MieruListener::New(DirectTunnel(), {}, ServerRecord());
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor());
  auto proxy = Proxy(ServerPort(**l));

  auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Chains(), constant::Chain{"mieru"});
  run.Run(test::ExpectEcho(*conn, 1, {}, 64 << 20), std::chrono::seconds(180));

  const auto to = test::LoopbackUdp(udp_echo.Port());
  auto pc = run.Run(test::Listen(proxy, test::Dest(to.String(), constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();
  run.Run([&]() -> Task<void> {
    for (int i = 0; i < 1000; ++i) {
      const std::string payload = i % 100 == 0 ? test::AllBytes(4) : fmt::format("datagram {}", i);
      test::Datagram d = co_await test::RoundTrip(*pc, payload, to);
      EXPECT_EQ(d.data, payload);
      EXPECT_EQ(d.from, to.String());
      if (d.data != payload) break;
    }
  }(), std::chrono::seconds(120));
  (*pc)->Close();
  proxy->Close();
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

TEST(MieruServer, EntryRefusals) {
  auto entry = [](std::string yaml_transport, std::map<std::string, std::string> users, std::string port,
                  std::string pattern = "") {
    inbound::MieruOption o;
    o.Base.NameStr = "m";
    o.Base.Listen = "127.0.0.1";
    o.Base.Port = std::move(port);
    o.Transport = std::move(yaml_transport);
    o.Users = std::move(users);
    o.TrafficPattern = std::move(pattern);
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

  config::MieruServer udp = ServerRecord();
  udp.Transport = "UDP";
  auto l = MieruListener::New(DirectTunnel(), {}, udp);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "failed to start mieru server: the UDP transport is not available");
}

}  // namespace
}  // namespace ferrox::listener::mieru_test
