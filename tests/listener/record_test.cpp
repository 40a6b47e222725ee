// What the servers put into the records they hand to the tunnel: inbound names, users (verified
// ones only where users are configured), types, targets and the tunnels' special proxy.
#include <gtest/gtest.h>

#include "listener/fixture.hpp"
#include "listener/http/server.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tunnel/fixed_target.hpp"

namespace ferrox::listener::record_test {
namespace {

using testing::RawClient;
using testing::RecordingTunnel;

// Listeners run on loopback with a RecordingTunnel behind them, and RawClient sends them
// hand-written protocol bytes. A listener parses the request and hands its metadata to the tunnel,
// where the tests read it. Settings builds the shared config: port 0 picks a free port, found
// again through PortOf, and the given store decides whether users are checked. WaitFor(n) has to
// come before Records() is indexed, since the record arrives some time after the bytes are sent.
config::AuthServer Settings(auth::AuthStorePtr store) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.AuthStore = std::move(store);
  return s;
}

// The length is spelled out because the bytes contain zeros, at which a view made from a plain
// literal would end. Greeting and request go out in one send, without waiting for the server's
// method reply.
constexpr std::string_view kSocks5Connect("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13);

// The start functions share one signature, so a table can drive them. The additions are empty,
// which leaves the default names in place. The mixed listener appears twice to show that the type
// follows the request's protocol, not the listener.
TEST(ListenerRecords, DefaultNamesAndTypes) {
  testing::OpenLan lan;
  struct Case {
    Result<StreamServerPtr> (*start)(constant::TunnelPtr, listener::Additions, const config::AuthServer&);
    std::string_view request;
    std::string name;
    constant::Type type;
  };
  const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
  const std::vector<Case> cases = {
      {http::NewWithConfig, connect, "DEFAULT-HTTP", constant::Type::kHTTPS},
      {socks::NewWithConfig, kSocks5Connect, "DEFAULT-SOCKS", constant::Type::kSocks5},
      {mixed::NewWithConfig, connect, "DEFAULT-MIXED", constant::Type::kHTTPS},
      {mixed::NewWithConfig, std::string_view("\x04\x01\x01\xbb\x00\x00\x00\x01u\x00" "example.com\x00", 22),
       "DEFAULT-MIXED", constant::Type::kSocks4},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<RecordingTunnel>();
    auto l = c.start(t, {}, Settings(auth::DefaultAuthStore()));
    ASSERT_TRUE(l.has_value());
    RawClient client(testing::PortOf((*l)->Address()));
    client.Send(c.request);
    ASSERT_TRUE(t->WaitFor(1)) << c.name;
    auto md = t->Records()[0];
    EXPECT_EQ(md->InName, c.name);
    EXPECT_EQ(md->Type, c.type);
    // The SOCKS5 request asks for a different target, so its address is left out of the
    // comparison.
    if (c.type != constant::Type::kSocks5) EXPECT_EQ(md->RemoteAddress(), "example.com:443");
    testing::CloseAndWait(*l);
  }
}

TEST(ListenerRecords, HttpUsersRecordedOnlyWhenVerified) {
  auto t = std::make_shared<RecordingTunnel>();
  // The body ends in "ok", which is where ReadUntil stops. The reply announces a close, yet the
  // client connection must survive it, because three requests are sent over it.
  t->reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "s3cret"}}));
  auto l = http::NewWithConfig(t, {adapter::inbound::WithInName("named")}, Settings(store));
  ASSERT_TRUE(l.has_value());
  RawClient c(testing::PortOf((*l)->Address()));
  // Left without the blank line that ends the headers, so that each request can add its own
  // credentials first.
  const std::string get = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n";
  // alice:s3cret, then mallory:x on the trusted connection, then no credentials at all.
  for (std::string_view auth : {"Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n", "Proxy-Authorization: Basic bWFsbG9yeTp4\r\n", ""}) {
    c.Send(get + std::string(auth) + "\r\n");
    // Reading the whole reply before the next request keeps the records in the order of the
    // requests, which the indexes below rely on.
    std::string reply = c.ReadUntil("ok");
    EXPECT_TRUE(reply.ends_with("ok")) << reply;
  }
  ASSERT_TRUE(t->WaitFor(3));
  auto r = t->Records();
  EXPECT_EQ(r[0]->InUser, "alice");
  // The second request's credentials are not in the store, but the connection was verified by the
  // first, so the record keeps the verified name instead of the claimed one.
  EXPECT_EQ(r[1]->InUser, "alice");
  EXPECT_EQ(r[2]->InUser, "");
  EXPECT_EQ(r[0]->InName, "named");
  EXPECT_EQ(r[0]->Type, constant::Type::kHTTP);
  testing::CloseAndWait(*l);

  // Without users a claimed name is kept as a label.
  auto open = http::NewWithConfig(t, {adapter::inbound::WithInName("named")}, Settings(auth::NilAuthStore()));
  RawClient o(testing::PortOf((*open)->Address()));
  o.Send(get + "Proxy-Authorization: Basic bWFsbG9yeTp4\r\n\r\n");
  EXPECT_TRUE(o.ReadUntil("ok").ends_with("ok"));
  // The tunnel is the one used above and already holds three records, so this request is the
  // fourth, at index 3.
  ASSERT_TRUE(t->WaitFor(4));
  EXPECT_EQ(t->Records()[3]->InUser, "mallory");
  testing::CloseAndWait(*open);
}

TEST(ListenerRecords, Socks5UserAndDatagrams) {
  auto t = std::make_shared<RecordingTunnel>();
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "s3cret"}}));
  auto l = socks::NewWithConfig(t, {adapter::inbound::WithInName("s")}, Settings(store));
  ASSERT_TRUE(l.has_value());
  RawClient c(testing::PortOf((*l)->Address()));
  // Username and password is the only method offered, so the server has to choose it, and each
  // step waits for its answer.
  c.Send(std::string_view("\x05\x01\x02", 3));
  EXPECT_EQ(c.ReadN(2), std::string("\x05\x02", 2));
  // The literals are split because a hex escape takes in every hex digit after it: "\x05" joined
  // to "alice" would swallow the "a". The length is 1 + 1 + 5 + 1 + 6 = 14.
  c.Send(std::string_view("\x01\x05" "alice" "\x06" "s3cret", 14));
  EXPECT_EQ(c.ReadN(2), std::string("\x01\x00", 2));
  // The port is sent high byte first: 0x01bb is 1 * 256 + 187 = 443, as the expected address
  // shows.
  c.Send(std::string_view("\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb", 18));
  ASSERT_TRUE(t->WaitFor(1));
  EXPECT_EQ(t->Records()[0]->InUser, "alice");
  EXPECT_EQ(t->Records()[0]->RemoteAddress(), "example.com:443");
  testing::CloseAndWait(*l);
}

TEST(ListenerRecords, TunnelTargetAndProxy) {
  auto t = std::make_shared<RecordingTunnel>();
  // A target without a port is refused when the listener is created, so the caller gets an error
  // and no listener.
  EXPECT_EQ(tunnel::New("127.0.0.1:0", "no-port", "", t, {}).error().Message(), "invalid target address no-port");
  auto tcp = tunnel::New("127.0.0.1:0", "example.com:53", "relay", t, {});
  ASSERT_TRUE(tcp.has_value());
  auto udp = tunnel::NewUDP("127.0.0.1:0", "1.1.1.1:53", "", t, {});
  ASSERT_TRUE(udp.has_value());
  // Connecting is enough and nothing is sent: the target is fixed, so the listener needs no
  // request to know where to go.
  RawClient c(testing::PortOf((*tcp)->Address()));
  // Waiting here, before the datagram is sent, makes the TCP record index 0 and the UDP record
  // index 1.
  ASSERT_TRUE(t->WaitFor(1));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // Socket addresses hold port and IP in network byte order, hence htons and htonl.
  sin.sin_port = htons(testing::PortOf((*udp)->Address()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  ::close(fd);
  ASSERT_TRUE(t->WaitFor(2));
  auto r = t->Records();
  EXPECT_EQ(r[0]->RemoteAddress(), "example.com:53");
  EXPECT_EQ(r[0]->SpecialProxy, "relay");
  EXPECT_EQ(r[0]->Type, constant::Type::kTunnel);
  EXPECT_EQ(r[1]->RemoteAddress(), "1.1.1.1:53");
  EXPECT_EQ(r[1]->SpecialProxy, "");
  EXPECT_EQ(r[1]->NetWork, constant::NetWork::kUDP);
  testing::CloseAndWait(*tcp);
  testing::CloseAndWait(*udp);
}

}  // namespace
}  // namespace ferrox::listener::record_test
