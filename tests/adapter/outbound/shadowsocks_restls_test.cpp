// The Shadowsocks adapter with the restls plugin against our Shadowsocks server behind the Restls
// test server, with nginx lending its TLS 1.3 or TLS 1.2 handshake: streams to an echo, and the plugin's
// option and handshake failures in the adapter's words.
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/peers.hpp"
#include "component/ca/config.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/shadowsocks.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/restls_server.hpp"
#include "support/test_ca.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;

// Sends streams from the adapter through a Restls test server to our Shadowsocks server and the
// echo behind it, with nginx supplying the TLS handshake. Every adapter here is built from
// RestlsEntry, which fixes all but the port, the plugin options (YAML text that must parse) and
// the client fingerprint. Order matters in the stream test: nginx and the Shadowsocks server are
// started first because each RestlsServer takes a port of both, and the test's root certificate is
// added before the first dial. The option test stops at building the adapter and never dials.
ShadowSocksOption RestlsEntry(uint16_t port, std::string opts, std::string fingerprint = "") {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::string(listener::testing::kPassword);
  o.Cipher = "aes-128-gcm";
  o.Plugin = "restls";
  o.ClientFingerprint = std::move(fingerprint);
  o.PluginOpts = *common::yaml::Parse(opts);
  return o;
}

TEST(ShadowSocksRestls, StreamsThroughOurServer) {
  FERROX_REQUIRE_PROGRAM("nginx");
  test::TestCA ca;
  test::TempDir dir;
  test::Nginx nginx;
  const auto leaf = ca.IssueLeaf();
  const std::string cert = dir.Write("cert.pem", ca.ChainPem(leaf));
  const std::string key = dir.Write("key.pem", leaf.key_pem);
  // One port for each TLS version: each nginx server block allows a single version, so an entry
  // with a tls12 hint meets a server that can't negotiate TLS 1.3, and the other way round.
  const uint16_t tls_port = nginx.NewPort(), tls12_port = nginx.NewPort();
  ASSERT_TRUE(nginx.Start(fmt::format(
      "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; ssl_protocols TLSv1.3; return 200 \"site\\n\"; }}\n"
      "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; ssl_protocols TLSv1.2; return 200 \"site\\n\"; }}\n",
      tls_port, cert, key, tls12_port, cert, key)));
  // The call returns something that is true on failure, hence ASSERT_FALSE. The root goes into
  // state shared by the process, which is why the test ends with ResetCertificate.
  ASSERT_FALSE(component::ca::AddCertificate(ca.Root().cert_pem));
  auto echo = test::NewEchoServer();
  CoRunner run;
  const std::string all = test::AllBytes();
  auto server = listener::shadowsocks::New(listener::testing::DirectTunnel(), {},
                                           listener::testing::Record("aes-128-gcm", "127.0.0.1:0", false));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  test::RestlsServer restls(run.executor(), "restls-pw", tls_port, listener::testing::PortsOf(**server).tcp);
  test::RestlsServer restls12(run.executor(), "restls-pw", tls12_port, listener::testing::PortsOf(**server).tcp);

  struct Case {
    const char* opts;
    const char* fingerprint;
    // A reference, so that copying a Case in the loop still names the same server, whose count of
    // authenticated clients is read after the loop.
    const test::RestlsServer& server;
  };
  // The hints TLS13 and Tls12 pin that letter case is ignored. The script is quoted because in a
  // YAML flow mapping the comma in 100<2,30 would otherwise end the value.
  for (const Case c : {Case{"{host: localhost, password: restls-pw, version-hint: tls13}", "", restls},
                       Case{"{host: localhost, password: restls-pw, version-hint: TLS13, restls-script: '100<2,30'}",
                            "chrome", restls},
                       Case{"{host: localhost, password: restls-pw, version-hint: tls12}", "", restls12},
                       Case{"{host: localhost, password: restls-pw, version-hint: Tls12, restls-script: '100<2,30'}",
                            "firefox", restls12}}) {
    SCOPED_TRACE(c.opts);
    auto adapter = test::Made(NewShadowSocks(RestlsEntry(c.server.Port(), c.opts, c.fingerprint)));
    for (int round = 0; round < 2; ++round) {
      auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_TRUE(run.Run(test::EchoOnce(*conn, all)) == all);
      (*conn)->Close();
    }
  }
  // Two cases for each server times two rounds make 4. The counts are read before the dial with
  // the wrong password, so that dial can't affect them.
  EXPECT_EQ(restls.Authenticated(), 4);
  EXPECT_EQ(restls12.Authenticated(), 4);

  // An entry with the wrong password still builds, since nothing is compared with the server until
  // a dial. The error therefore comes from Dial, with the server's address and the plugin's name
  // in front.
  auto wrong = test::Made(NewShadowSocks(
      RestlsEntry(restls.Port(), "{host: localhost, password: other, version-hint: tls13}")));
  auto refused = run.Run(test::Dial(wrong, test::Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("127.0.0.1:{} (restls) connect error: restls: the server did "
                                                   "not prove the password",
                                                   restls.Port()));
  listener::testing::CloseAndWait(*server);
  component::ca::ResetCertificate();
}

TEST(ShadowSocksRestls, OptionErrors) {
  struct Case {
    const char* opts;
    const char* error;
  };
  const Case cases[] = {
      {"{host: h, password: p, version-hint: tls11}",
       "ss 127.0.0.1:1 initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {"{host: h, password: p, version-hint: tls13, restls-script: '1<2<3'}",
       "ss 127.0.0.1:1 initialize restls-plugin error: invalid restls script"},
  };
  for (const auto& c : cases) {
    auto made = NewShadowSocks(RestlsEntry(1, c.opts));
    ASSERT_FALSE(made.has_value()) << c.opts;
    EXPECT_EQ(made.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
