// Trojan both ways over real TLS: our adapter against the `trojan` server, the `trojan` client
// against our server, our pair for streams and datagrams, and what a client with an unknown key
// meets (the fallback web server, or a closed connection).
#include <gtest/gtest.h>

#include "adapter/outbound/trojan.hpp"
#include "component/tls/stream.hpp"
#include "listener/fixture.hpp"
#include "listener/pair_matrix.hpp"
#include "listener/protocol_fixture.hpp"
#include "listener/tls_probe.hpp"
#include "listener/inbound/trojan.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/trojan/trojan.hpp"

namespace ferrox::listener {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
namespace net = common::net;
using TrojanListener = inbound::trojan::Listener;

// Both ends take the password from here, and the tests also paste it unescaped into the JSON of
// the peer programs, so it must not hold a quote or a backslash.
constexpr std::string_view kPassword = "correct horse battery";

using Certs = ServerCerts;

// One user, alice, with the shared password. An empty `fallback` leaves the listener with nowhere
// to send a connection whose key it does not know.
config::TrojanServer Record(const Certs& certs, std::string fallback = "") {
  auto r = OneUserRecord<config::TrojanServer>(certs, "alice", kPassword);
  r.Fallback = std::move(fallback);
  return r;
}

// The adapter is not given the root of the test certificates, so it skips verification. Its
// signature, port in and adapter out, is what StartPairOf is handed below.
std::shared_ptr<adapter::outbound::Trojan> Client(uint16_t port) {
  adapter::outbound::TrojanOption o;
  o.Name = "trojan";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::string(kPassword);
  o.SNI = "localhost";
  o.Cert.SkipCertVerify = true;
  o.UDP = true;
  return test::Made(adapter::outbound::NewTrojan(o));
}

// Takes the port from the running listener, not from its record. at() throws if the listener has
// no address.
uint16_t PortOf(const TrojanListener& l) { return l.AddrList().at(0).Port(); }

TEST(TrojanInterop, OurClientThroughTrojanServer) {
  FERROX_REQUIRE_PROGRAM("trojan");
  Certs certs;
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  // The port has to be known before the server starts, because it is written into the config file.
  const uint16_t port = test::FreePort();
  // Doubled braces are literal braces to fmt. For a trojan server, `remote_addr` and `remote_port`
  // are where traffic that is not Trojan goes; the destination of a valid request comes from the
  // request itself.
  const std::string config = certs.dir.Write(
      "server.json",
      fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",)"
                  R"("remote_port":{},"password":["{}"],"log_level":2,)"
                  R"("ssl":{{"cert":"{}","key":"{}","alpn":["http/1.1"]}}}})",
                  port, echo.Port(), kPassword, certs.cert, certs.key));
  test::PeerProcess server({"trojan", "-c", config});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Output();
  auto adapter = Client(port);
  uint32_t seed = 1;
  // An IP address and a name travel as different address types in the request; with the name, the
  // server does the resolving.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("{}:{}", host, echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message() << server.Output();
    // The chain holds the name given to the adapter in Client, not the kind of protocol.
    EXPECT_EQ((*conn)->Chains(), constant::Chain{"trojan"});
    run.Run(test::ExpectEcho(*conn, seed++));
  }
}

// The trojan client's SOCKS5 port, through it and our server, to the echo.
Task<void> EchoThroughSocks(uint16_t socks, uint16_t echo) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(socks));
  // A gtest ASSERT contains a plain `return`, which a coroutine may not have, so failures are
  // recorded with EXPECT and followed by co_return.
  EXPECT_TRUE(c.has_value());
  if (!c) co_return;
  auto target = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", echo));
  auto bound = co_await transport::socks5::ClientHandshake(**c, target, transport::socks5::kCmdConnect, std::nullopt);
  EXPECT_TRUE(bound) << bound.error().Message();
  // The second argument is only the seed of the echoed data; the port number serves as one.
  // Without a successful handshake there is no tunnel to send it through.
  if (bound) co_await test::ExpectEcho(*c, echo);
}

TEST(TrojanInterop, TrojanClientThroughOurServer) {
  FERROX_REQUIRE_PROGRAM("trojan");
  Certs certs;
  auto l = TrojanListener::New(DirectTunnel(), {}, Record(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t local = test::FreePort();
  // Here the client does verify: `cert` is the root it trusts and `sni` the name it checks, so our
  // server has to present a certificate chain that is valid for localhost.
  const std::string config = certs.dir.Write(
      "client.json",
      fmt::format(R"({{"run_type":"client","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",)"
                  R"("remote_port":{},"password":["{}"],"log_level":2,)"
                  R"("ssl":{{"verify":true,"verify_hostname":true,"cert":"{}","sni":"localhost",)"
                  R"("alpn":["http/1.1"]}}}})",
                  local, PortOf(**l), kPassword, certs.root));
  test::PeerProcess client({"trojan", "-c", config});
  ASSERT_TRUE(client.WaitForPort(local)) << client.Output();
  run.Run(EchoThroughSocks(local, echo.Port()));
  CloseAndWait(*l);
}

TEST(TrojanInterop, OurClientThroughV2rayServer) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  Certs certs;
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t port = test::FreePort();
  // The `freedom` outbound connects straight to the requested destination, so the name localhost
  // in the dial below is resolved on the v2ray side.
  const std::string config = certs.dir.Write(
      "server.json",
      fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"trojan",)"
                  R"("settings":{{"clients":[{{"password":"{}"}}]}},)"
                  R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":)"
                  R"([{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
                  port, kPassword, certs.cert, certs.key));
  test::PeerProcess server({"v2ray", "-config", config});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Output();
  auto conn = run.Run(test::Dial(Client(port), test::Dest(fmt::format("localhost:{}", echo.Port()))));
  ASSERT_TRUE(conn) << conn.error().Message();
  run.Run(test::ExpectEcho(*conn, 5));
}

TEST(TrojanInterop, V2rayClientThroughOurServer) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  Certs certs;
  auto l = TrojanListener::New(DirectTunnel(), {}, Record(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t local = test::FreePort();
  // `dokodemo-door` forwards whatever reaches its port to one fixed address, here the echo, so no
  // SOCKS5 handshake is needed. The ports are filled in this order: the local entry, the echo, our
  // server.
  const std::string config = certs.dir.Write(
      "client.json",
      fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
                  R"("protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}}],)"
                  R"("outbounds":[{{"protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1","port":{},)"
                  R"("password":"{}"}}]}},"streamSettings":{{"network":"tcp","security":"tls",)"
                  R"("tlsSettings":{{"serverName":"localhost","allowInsecure":true}}}}}}]}})",
                  local, echo.Port(), PortOf(**l), kPassword));
  test::PeerProcess client({"v2ray", "-config", config});
  ASSERT_TRUE(client.WaitForPort(local)) << client.Output();
  run.Run(EchoThroughForwarder(local, 6));
  CloseAndWait(*l);
}

INSTANTIATE_TEST_SUITE_P(Trojan, ProtocolPair,
                         ::testing::Values(PairRow{"trojan", [](const ServerCerts& certs) {
                           // The pair is started with the function Client itself, not with an
                           // adapter, since the port is known only once the listener is up.
                           return StartPairOf<TrojanListener>(Record(certs), Client);
                         }}),
                         PairRowName);

TEST(TrojanServer, UnknownKeysMeetTheFallbackOrNothing) {
  FERROX_REQUIRE_PROGRAM("nginx");
  test::Nginx nginx;
  const uint16_t web = nginx.NewPort();
  ASSERT_TRUE(nginx.Start(fmt::format(
      "server {{ listen 127.0.0.1:{}; location / {{ return 200 'the fallback page\\n'; }} }}", web)));
  Certs certs;
  // The two listeners differ in the fallback alone, so a difference in their answers comes from
  // that setting.
  auto with = TrojanListener::New(DirectTunnel(), {}, Record(certs, fmt::format("127.0.0.1:{}", web)));
  auto without = TrojanListener::New(DirectTunnel(), {}, Record(certs));
  ASSERT_TRUE(with && without);

  // The length is that of a header with an IPv4 address: 56 hex digits of key, CRLF, one command
  // byte, 7 bytes of address (type 1, IP 4, port 2) and CRLF, 68 in all. A domain name as
  // destination would need another sum. The string copies the bytes before the temporary header is
  // gone.
  const std::string wrong_key =
      std::string(reinterpret_cast<const char*>(transport::trojan::Header(transport::trojan::Key("wrong"), 1,
                                                                          transport::socks5::ParseAddr("127.0.0.1:9"))
                                                    .data()),
                  56 + 2 + 1 + 7 + 2);
  // The right key in capitals is no key at all.
  std::string upper_key = transport::trojan::Key(kPassword) + "\r\n";
  // Only the letters a to f change; digits, CR and LF stay as they are. The cast to unsigned char
  // is needed because toupper is undefined for negative values.
  for (char& ch : upper_key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // These are 54 bytes, fewer than the 56 of a key, so the first case passes only if the server
  // falls back without a full key's worth of input.
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // The 400 answers show that the fallback gets the connection from its first byte: had the server
  // swallowed the bad header, nginx would see a valid GET and return the page.
  struct Case {
    bool fallback;
    std::string request;
    std::string want;  // a part of the answer; empty: nothing at all
  } cases[] = {
      {true, get, "the fallback page"},
      {true, wrong_key + get, "400 Bad Request"},
      {true, upper_key + get, "400 Bad Request"},
      {false, get, ""},
      {false, wrong_key + get, ""},
  };
  CoRunner run;
  for (const auto& c : cases) {
    const std::string got = run.Run(ProbeTls(PortOf(c.fallback ? **with : **without), c.request));
    // Searching for an empty string succeeds in any text, so "nothing at all" needs a comparison
    // of its own.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.request;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.request << "\n" << got;
    }
  }
  CloseAndWait(*with);
  CloseAndWait(*without);
}

// A record without a certificate is refused unless the Shadowsocks layer is enabled and has a
// password; that layer alone is enough to listen.
TEST(TrojanServer, RefusesToServeWithoutProtection) {
  Certs certs;
  config::TrojanServer bare = Record(certs);
  bare.Stream.Tls.Certificate.clear();
  bare.Stream.Tls.PrivateKey.clear();
  // Each record is a copy of the one before plus one change, so the order of these lines matters:
  // `ss_only` has no certificate, the layer enabled and a password.
  config::TrojanServer ss_no_password = bare;
  ss_no_password.TrojanSSOption.Enabled = true;
  config::TrojanServer ss_only = ss_no_password;
  ss_only.TrojanSSOption.Password = "layer";
  // The second field is the expected error; an empty one means that the listener starts.
  ExpectListens<TrojanListener, config::TrojanServer>({
      {bare, "disallow using Trojan without both certificates/reality/ss config"},
      {ss_no_password, "empty password"},
      {ss_only, ""},
  });
}

}  // namespace
}  // namespace ferrox::listener
