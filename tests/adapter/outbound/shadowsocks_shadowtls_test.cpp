// The Shadowsocks adapter with the shadow-tls plugin against our Shadowsocks server behind
// ShadowTLS, with nginx as the real TLS server: every version carries streams to an echo, and the
// entry's options reach the plugin.
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/peers.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/shadowsocks.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;

TEST(ShadowSocksShadowTls, EveryVersionThroughOurServer) {
  FERROX_REQUIRE_PROGRAM("nginx");
  test::TestCA ca;
  test::TempDir dir;
  test::Nginx nginx;
  const auto leaf = ca.IssueLeaf();
  const std::string cert = dir.Write("cert.pem", ca.ChainPem(leaf));
  const std::string key = dir.Write("key.pem", leaf.key_pem);
  const uint16_t tls_port = nginx.NewPort();
  ASSERT_TRUE(nginx.Start(fmt::format(
      "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; ssl_protocols TLSv1.2 TLSv1.3; return 200 \"site\\n\"; }}\n",
      tls_port, cert, key)));
  auto echo = test::NewEchoServer();
  CoRunner run;
  const std::string all = test::AllBytes();
  struct Case {
    int version;
    const char* fingerprint;
  };
  for (const Case c : {Case{1, ""}, Case{2, ""}, Case{2, "chrome"}, Case{3, ""}, Case{3, "chrome"}}) {
    SCOPED_TRACE(fmt::format("v{} {}", c.version, c.fingerprint));
    auto record = listener::testing::Record("aes-128-gcm", "127.0.0.1:0", false);
    record.ShadowTLS.Enable = true;
    record.ShadowTLS.Version = c.version;
    record.ShadowTLS.Password = "tls-password";
    record.ShadowTLS.Users = std::vector<listener::config::ShadowTLSUser>{{"a", "someone-else"}, {"b", "tls-password"}};
    record.ShadowTLS.Handshake.Dest = fmt::format("127.0.0.1:{}", tls_port);
    auto server = listener::shadowsocks::New(listener::testing::DirectTunnel(), {}, record);
    ASSERT_TRUE(server.has_value()) << server.error().Message();

    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = listener::testing::PortsOf(**server).tcp;
    o.Password = std::string(listener::testing::kPassword);
    o.Cipher = "aes-128-gcm";
    o.Plugin = "shadow-tls";
    o.ClientFingerprint = c.fingerprint;
    o.PluginOpts = *common::yaml::Parse(fmt::format(
        "{{host: localhost, password: tls-password, version: {}, skip-cert-verify: true}}", c.version));
    auto adapter = test::Made(NewShadowSocks(o));
    auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(run.Run(test::EchoOnce(*conn, all)), all);
    (*conn)->Close();
    listener::testing::CloseAndWait(*server);
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
