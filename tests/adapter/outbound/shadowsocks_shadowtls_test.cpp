// The Shadowsocks adapter with the shadow-tls plugin against our Shadowsocks server behind
// ShadowTLS, with nginx as the real TLS server: every version carries streams to an echo, and the
// entry's options reach the plugin.
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/peers.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/shadowsocks.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "adapter/outbound/direct.hpp"
#include "support/adapter_dial.hpp"
#include "support/fake_proxy.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;

// nginx as the real TLS server, an echo behind our server, and the adapter that reaches it.
class ShadowSocksShadowTls : public ::testing::Test {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("nginx");
    const auto leaf = ca_.IssueLeaf();
    const std::string cert = dir_.Write("cert.pem", ca_.ChainPem(leaf));
    const std::string key = dir_.Write("key.pem", leaf.key_pem);
    tls_port_ = nginx_.NewPort();
    ASSERT_TRUE(nginx_.Start(fmt::format(
        "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; ssl_protocols TLSv1.2 TLSv1.3; return 200 \"site\\n\"; }}\n",
        tls_port_, cert, key)));
  }

  static listener::config::ShadowsocksServer Record(int version) {
    auto record = listener::testing::Record("aes-128-gcm", "127.0.0.1:0", false);
    record.ShadowTLS.Enable = true;
    record.ShadowTLS.Version = version;
    record.ShadowTLS.Password = "tls-password";
    record.ShadowTLS.Users = std::vector<listener::config::ShadowTLSUser>{{"a", "someone-else"}, {"b", "tls-password"}};
    return record;
  }

  // One echo through a server started from `record` with `tunnel` behind it.
  void EchoThrough(constant::TunnelPtr tunnel, const listener::config::ShadowsocksServer& record,
                   const char* fingerprint = "") {
    auto server = listener::shadowsocks::New(std::move(tunnel), {}, record);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = listener::testing::PortsOf(**server).tcp;
    o.Password = std::string(listener::testing::kPassword);
    o.Cipher = "aes-128-gcm";
    o.Plugin = "shadow-tls";
    o.ClientFingerprint = fingerprint;
    o.PluginOpts = *common::yaml::Parse(fmt::format(
        "{{host: localhost, password: tls-password, version: {}, skip-cert-verify: true}}", record.ShadowTLS.Version));
    auto adapter = test::Made(NewShadowSocks(o));
    auto conn = run_.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo_->Port()))));
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) {
      EXPECT_EQ(run_.Run(test::EchoOnce(*conn, all_)), all_);
      (*conn)->Close();
    }
    listener::testing::CloseAndWait(*server);
  }

  test::TestCA ca_;
  test::TempDir dir_;
  test::Nginx nginx_;
  uint16_t tls_port_ = 0;
  std::unique_ptr<test::TcpServer> echo_ = test::NewEchoServer();
  CoRunner run_;
  const std::string all_ = test::AllBytes();
};

TEST_F(ShadowSocksShadowTls, EveryVersionThroughOurServer) {
  struct Case {
    int version;
    const char* fingerprint;
  };
  for (const Case c : {Case{1, ""}, Case{2, ""}, Case{2, "chrome"}, Case{3, ""}, Case{3, "chrome"}}) {
    SCOPED_TRACE(fmt::format("v{} {}", c.version, c.fingerprint));
    auto record = Record(c.version);
    record.ShadowTLS.Handshake.Dest = fmt::format("127.0.0.1:{}", tls_port_);
    EchoThrough(listener::testing::DirectTunnel(), record, c.fingerprint);
  }
}

// A handshake server with a `proxy` is reached through that proxy: here one that alone knows where
// the handshake server really is (the configured address has nothing listening).
TEST_F(ShadowSocksShadowTls, HandshakeServersThroughTheirProxy) {
  auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
  auto via = std::make_shared<test::FakeProxy>("hs-proxy");
  std::mutex mu;
  std::vector<std::string> asked;
  via->dial = [&, direct](context::ContextPtr ctx, constant::MetadataPtr md) -> Task<Result<constant::ConnPtr>> {
    {
      std::lock_guard lock(mu);
      asked.push_back(md->RemoteAddress());
    }
    auto real = std::make_shared<constant::Metadata>(*md);
    real->DstPort = tls_port_;
    co_return co_await direct->DialContext(std::move(ctx), std::move(real));
  };
  auto tunnel = listener::testing::DirectTunnel();
  tunnel->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"hs-proxy", via}}, {});
  const uint16_t dead = test::FreePort();
  const std::string dead_dest = fmt::format("127.0.0.1:{}", dead);
  struct Case {
    int version;
    bool by_server_name;  // the server name's entry has the proxy; the default has none
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{2, true}, Case{3, true}}) {
    SCOPED_TRACE(fmt::format("v{} {}", c.version, c.by_server_name));
    auto record = Record(c.version);
    record.ShadowTLS.Handshake = {dead_dest, c.by_server_name ? "" : "hs-proxy"};
    if (c.by_server_name) {
      record.ShadowTLS.HandshakeForServerName =
          std::map<std::string, listener::config::ShadowTLSHandshakeOptions>{{"localhost", {dead_dest, "hs-proxy"}}};
    }
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    EchoThrough(tunnel, record);
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, std::vector<std::string>{dead_dest});
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
