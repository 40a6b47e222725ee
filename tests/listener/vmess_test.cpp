// The VMess server: v2ray's client through it (both header forms, streams of 64 MiB and datagrams),
// our own client with the options v2ray lacks, and what a refused client sees on the wire: nothing
// at all, then the same end whatever it sent. Also the time window and replay histories at their edges, the named entry and
// the top-level `vmess-config` server in the registry.
#include <gtest/gtest.h>

#include "common/net/udp_conn.hpp"
#include "common/yaml/value.hpp"
#include "listener/fixture.hpp"
#include "listener/handshake.hpp"
#include "listener/inbound/vmess.hpp"
#include "listener/registry.hpp"
#include "base/process_clock.hpp"
#include "support/log_capture.hpp"
#include "support/udp_server.hpp"
#include "support/v2ray_vmess.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/vmess/client.hpp"
#include "transport/vmess/server.hpp"

namespace ferrox::listener::vmess_test {

namespace proto = transport::vmess;
namespace ss_test = transport::testing_ss;
namespace net = common::net;
using ferrox::testing::CoRunner;
using test::kVmessTestUser;

config::VmessServer Record(int alter_id = 0, std::string listen = "127.0.0.1:0") {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = {{"alice", std::string(kVmessTestUser), alter_id}};
  return s;
}

uint16_t PortOf(const vmess::Listener& l) { return l.AddrList().at(0).Port(); }

Task<net::ConnPtr> DialPort(uint16_t port) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(port));
  EXPECT_TRUE(c.has_value());
  co_return *c;
}

net::Addr EchoAddr(uint16_t port) { return net::Addr::Tcp({net::IPAddr::V4(127, 0, 0, 1), port}); }

TEST(VmessURL, Parse) {
  struct Case {
    std::string text, addr, name, uuid;
  } cases[] = {
      {"vmess://alice:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086", "127.0.0.1:10086", "alice",
       "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"vmess://127.0.0.1:1", "127.0.0.1:1", "", ""},
      {"other://a:b@[::1]:2", "[::1]:2", "a", "b"},
  };
  for (const auto& c : cases) {
    auto u = vmess::ParseVmessURL(c.text);
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->addr, c.addr);
    EXPECT_EQ(u->username, c.name);
    EXPECT_EQ(u->uuid, c.uuid);
  }
}

class VmessServerPeers : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { FERROX_REQUIRE_PROGRAM("v2ray"); }
};
INSTANTIATE_TEST_SUITE_P(HeaderForms, VmessServerPeers, ::testing::Values(0, 4),
                         [](const auto& info) { return info.param ? std::string("legacy") : std::string("aead"); });

TEST_P(VmessServerPeers, V2rayClientStreamsAndDatagrams) {
  auto l = vmess::New(testing::DirectTunnel(), {}, Record(4));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const char* security = GetParam() ? "chacha20-poly1305" : "aes-128-gcm";
  const uint16_t local = test::FreePort();
  test::V2ray tcp(test::V2ray::Client(local, echo.Port(), PortOf(**l), GetParam(), security));
  ASSERT_TRUE(tcp.process().WaitForPort(local)) << tcp.process().Output();
  run.Run([&]() -> Task<void> { co_await test::ExpectEcho(co_await DialPort(local), 3, {}, 64 << 20); }(),
          std::chrono::seconds(120));

  // Datagrams through v2ray's dokodemo-door to a UDP echo behind our server, in order.
  test::UdpEcho udp_echo;
  const uint16_t udp_local = test::FreePort();
  test::V2ray udp(test::V2ray::Client(udp_local, udp_echo.Port(), PortOf(**l), GetParam(), security));
  ASSERT_TRUE(udp.process().WaitForPort(udp_local)) << udp.process().Output();
  run.Run([&]() -> Task<void> {
    auto sock = *net::UdpConn::Listen(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    const auto to = net::Addr::Udp({net::IPAddr::V4(127, 0, 0, 1), udp_local});
    std::array<std::byte, 2048> buf;
    std::vector<std::byte> first;
    for (int i = 0; i < 1000; ++i) {
      const auto d = test::RandomPayload(1 + (i * 37) % 1400, i);
      if (i == 0) first = d;
      // The first datagram opens v2ray's session: it may take a moment and a retry, whose late
      // echoes are passed over.
      for (int attempt = 0;; ++attempt) {
        if (attempt == 0 || i == 0) EXPECT_FALSE((co_await sock->WriteTo(d, to)).err);
        sock->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(i == 0 ? 1 : 5)));
        auto r = co_await sock->ReadFrom(buf);
        if (r.err.IsTimeout() && i == 0 && attempt < 5) continue;
        const auto got = std::span(buf).first(r.err ? 0 : r.n);
        if (i > 0 && std::equal(got.begin(), got.end(), first.begin(), first.end())) continue;
        const bool same = !r.err && std::equal(d.begin(), d.end(), got.begin(), got.end());
        EXPECT_TRUE(same) << i << ": " << r.err.Message();
        if (!same) co_return;
        break;
      }
    }
    sock->Close();
  }());
  (*l)->Close();
}

// A request of our own making: `options` and `security` as given, the auth ID's time `offset`
// seconds from now. `wire` is what the client sends first (header and one chunk).
struct VmessRawClient {
  proto::RequestHeader header;
  std::vector<uint8_t> request;
};
VmessRawClient MakeRaw(uint16_t echo_port, uint8_t options, uint8_t security, int64_t offset,
                       std::string_view uuid = kVmessTestUser) {
  VmessRawClient c;
  auto& h = c.header;
  proto::RandomFill(h.body_iv);
  proto::RandomFill(h.body_key);
  h.response_v = 0x77;
  h.options = options;
  h.security = security;
  h.destination = EchoAddr(echo_port);
  const auto cmd = proto::CmdKey(proto::UserID(std::string(uuid)));
  const std::array<uint8_t, 4> rand4{1, 2, 3, 4};
  const std::array<uint8_t, 8> nonce{9, 8, 7, 6, 5, 4, 3, 2};
  const auto auth = proto::MakeAuthID(proto::AesBlock(proto::AuthIDKey(cmd)), ProcessNow().Unix() + offset, rand4);
  c.request = proto::SealAeadRequest(cmd, auth, nonce, proto::EncodeRequest(h, {}));
  return c;
}
proto::StreamConnPtr Over(net::ConnPtr c, const VmessRawClient& raw) {
  const proto::BodyParams write{raw.header.security, raw.header.options, {raw.header.body_key, raw.header.body_iv}};
  const proto::BodyParams read{raw.header.security, raw.header.options, proto::ResponseKeys(raw.header, false)};
  return std::make_shared<proto::StreamConn>(std::move(c), raw.request, std::make_unique<proto::ChunkSealer>(write),
                                             read, proto::ResponseExpect{false, raw.header.response_v});
}

TEST(VmessServer, OurClientWithEveryOptionSet) {
  auto l = vmess::New(testing::DirectTunnel(), {}, Record());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t port = PortOf(**l);
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"}) {
    for (bool padding : {false, true}) {
      for (bool sealed_length : {false, true}) {
        auto client = *proto::Client::New(kVmessTestUser, security, 0,
                                          {.global_padding = padding, .authenticated_length = sealed_length});
        run.Run([&]() -> Task<void> {
          auto c = client->Open(co_await DialPort(port), proto::Command::kTCP, EchoAddr(echo.Port()));
          co_await test::ExpectEcho(c, 5, {}, 300000);
        }());
      }
    }
  }
  // Padding without masking is served as no padding (a peer of another make crashes on it).
  run.Run([&]() -> Task<void> {
    auto raw = MakeRaw(echo.Port(), proto::kOptionChunkStream | proto::kOptionGlobalPadding,
                       proto::kSecurityAes128Gcm, 0);
    co_await test::ExpectEcho(Over(co_await DialPort(port), raw), 6, {}, 100000);
  }());
  (*l)->Close();
}

// Whatever a client without a good request sends (a replay, a header from outside the time
// window, a key no user has, a bad header from a key holder, noise short or long), it gets no byte
// and the same end: the close after the refusal's hold, never at once. A request cut short ends
// at the handshake bound. Time runs on the manual clock.
TEST(VmessServer, EveryRefusalEndsAlikeAfterTheHold) {
  ScopedManualClock clock;  // before the server: its deadlines run on it
  auto l = vmess::New(testing::DirectTunnel(), {}, Record());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t port = PortOf(**l);
  const uint8_t sm = proto::kOptionChunkStream | proto::kOptionChunkMasking;
  auto text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };

  auto fresh = MakeRaw(echo.Port(), sm, proto::kSecurityAes128Gcm, -115);
  run.Run([&]() -> Task<void> { co_await test::ExpectEcho(Over(co_await DialPort(port), fresh), 1, {}, 1000); }());
  std::vector<uint8_t> noise(3000);
  proto::RandomFill(noise);
  struct Case {
    const char* what;
    std::string sent;
    bool cut_short = false;
  };
  const Case cases[] = {
      {"replayed request", text(fresh.request)},
      {"header from outside the time window", text(MakeRaw(echo.Port(), sm, proto::kSecurityAes128Gcm, -125).request)},
      {"key of no user",
       text(MakeRaw(echo.Port(), sm, proto::kSecurityAes128Gcm, 0, "0b2ef5a2-3d39-4c3e-9a57-6c1b1a4b5e01").request)},
      {"bad header from a key holder", text(MakeRaw(echo.Port(), sm, 7, 0).request)},
      {"noise, 20 bytes", text(noise).substr(0, 20)},
      {"noise, 3000 bytes", text(noise)},
      {"request cut short", text(MakeRaw(echo.Port(), sm, proto::kSecurityAes128Gcm, -5).request).substr(0, 30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Duration bound = clock->Monotonic() + kHandshakeTimeout;
    testing::RawClient client(port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock->HasWaitUntil(bound); }));
    client.Send(c.sent);
    // A refusal puts its hold in the place of the handshake bound.
    if (!c.cut_short) ASSERT_TRUE(ferrox::testing::WaitFor([&] { return !clock->HasWaitUntil(bound); }));
    EXPECT_TRUE(client.Quiet()) << "closed at once";
    clock->Advance(c.cut_short ? kHandshakeTimeout : proto::kRefuseHoldMax);
    bool closed = false;
    EXPECT_EQ(client.ReadAll(&closed), "");
    EXPECT_TRUE(closed) << "still open after the hold";
  }
  (*l)->Close();
}

TEST(VmessValidator, TimeWindowAndHistories) {
  int64_t now = 1800000000;
  proto::Validator v({{"alice", std::string(kVmessTestUser), 1}}, [&] { return Time::FromUnix(now); });
  const auto id = proto::UserID(kVmessTestUser);
  const proto::AesBlock key(proto::AuthIDKey(proto::CmdKey(id)));
  const std::array<uint8_t, 4> r1{1, 1, 1, 1}, r2{2, 2, 2, 2};
  struct Case {
    int64_t offset;
    bool accepted;
  } cases[] = {{-121, false}, {-120, true}, {0, true}, {120, true}, {121, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(v.MatchAead(proto::MakeAuthID(key, now + c.offset, r1)).has_value(), c.accepted) << c.offset;
  }
  // The same auth ID twice: only the first passes, and it is remembered until it could no longer
  // pass the window check.
  const auto auth = proto::MakeAuthID(key, now, r2);
  EXPECT_TRUE(v.MatchAead(auth).has_value());
  EXPECT_FALSE(v.MatchAead(auth).has_value());
  now += 200;
  EXPECT_FALSE(v.MatchAead(proto::MakeAuthID(key, now - 200, r2)).has_value());

  // Legacy hashes of the primary and the one alter ID, ±120 s; a tainted one is refused.
  const auto alter = proto::NextAlterID(id);
  EXPECT_TRUE(v.MatchLegacy(proto::LegacyAuth(id, now + 120)).has_value());
  EXPECT_TRUE(v.MatchLegacy(proto::LegacyAuth(alter, now - 120)).has_value());
  EXPECT_FALSE(v.MatchLegacy(proto::LegacyAuth(id, now - 121)).has_value());
  EXPECT_FALSE(v.MatchLegacy(proto::LegacyAuth(proto::NextAlterID(alter), now)).has_value());
  v.Taint(proto::LegacyAuth(id, now), now);
  EXPECT_FALSE(v.MatchLegacy(proto::LegacyAuth(id, now)).has_value());

  // A body key and IV seen within three minutes is a replayed session.
  proto::RequestHeader h;
  h.body_key[0] = 1;
  EXPECT_TRUE(v.FreshSession(0, h));
  EXPECT_FALSE(v.FreshSession(0, h));
  now += 181;
  EXPECT_TRUE(v.FreshSession(0, h));
}

TEST(VmessRegistry, EntryAndTopLevelServer) {
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  auto tunnel = testing::DirectTunnel();
  auto client = *proto::Client::New(kVmessTestUser, "aes-128-gcm", 1, {});
  auto echo_through = [&](uint16_t port) {
    run.Run([&]() -> Task<void> {
      co_await test::ExpectEcho(client->Open(co_await DialPort(port), proto::Command::kTCP, EchoAddr(echo.Port())),
                                2, {}, 10000);
    }());
  };

  // The named entry.
  auto entry = ParseListener(*common::yaml::Parse(
      "{name: vm, type: vmess, listen: 127.0.0.1, port: 0, users: [{username: alice, uuid: " +
      std::string(kVmessTestUser) + ", alterId: 1}]}"));
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  EXPECT_EQ((*entry)->Address(), "");
  ASSERT_FALSE((*entry)->Listen(tunnel));
  echo_through(common::net::AddrPort::Parse((*entry)->Address())->port);
  (*entry)->Close();
  EXPECT_FALSE(ParseListener(*common::yaml::Parse("{name: vm, type: vmess, port: 0}")).has_value());

  // The top-level server: started by its URL (one user with alter ID 1), reported, stopped.
  const uint16_t port = test::FreePort();
  ReCreateVmess(fmt::format("vmess://alice:{}@127.0.0.1:{}", kVmessTestUser, port), tunnel);
  const std::string running = GetPorts().VmessConfig;
  EXPECT_NE(running.find(R"("Users":[{"Username":"alice","UUID":")" + std::string(kVmessTestUser) +
                         R"(","AlterID":1}])"),
            std::string::npos)
      << running;
  echo_through(port);
  ReCreateVmess("", tunnel);
  EXPECT_EQ(GetPorts().VmessConfig, "");
}

}  // namespace ferrox::listener::vmess_test
