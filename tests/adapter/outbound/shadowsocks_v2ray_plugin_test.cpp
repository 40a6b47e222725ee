// The Shadowsocks adapter with the v2ray-plugin plugin against ss-server running Debian's
// v2ray-plugin in server mode: WebSocket and WebSocket over TLS with the multiplex framing on top,
// streams to an echo byte for byte.
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/peers.hpp"
#include "common/yaml/value.hpp"
#include "support/adapter_dial.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;

// Starts ss-server with v2ray-plugin in front of it and reaches an echo through both, first over
// plain WebSocket and then over TLS. The password, the cipher, the path /ws and the TLS choice are
// set on both ends, so a change on one side needs the same change on the other. The certificate
// and key are written to files before the loop because the plugin is given their paths when it
// starts. The option test only builds entries that must be refused.
constexpr std::string_view kSsPassword = "v2ray-plugin-password";

TEST(ShadowSocksV2rayPlugin, StreamsThroughSsServerWithThePlugin) {
  FERROX_REQUIRE_PROGRAM("ss-server");
  FERROX_REQUIRE_PROGRAM("ss-v2ray-plugin");
  test::TestCA ca;
  test::TempDir dir;
  const auto leaf = ca.IssueLeaf();
  const std::string cert = dir.Write("cert.pem", ca.ChainPem(leaf));
  const std::string key = dir.Write("key.pem", leaf.key_pem);
  auto echo = test::NewEchoServer();
  CoRunner run;
  const std::string all = test::AllBytes();
  for (bool tls : {false, true}) {
    const uint16_t port = test::FreePort();
    std::string server_opts = "server;host=localhost;path=/ws";
    // The plugin takes one string of options separated by semicolons, so the TLS pass ends up with
    // server;host=localhost;path=/ws;tls;cert=...;key=... and the plain pass stops after the path.
    if (tls) server_opts += ";tls;cert=" + cert + ";key=" + key;
    test::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", std::string(kSsPassword),
                              "-m", "aes-128-gcm", "--plugin", "ss-v2ray-plugin", "--plugin-opts", server_opts});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Output();
    // The plugin's server always speaks the multiplex framing, so the entry keeps mux on.
    for (bool mux : {true}) {
      SCOPED_TRACE(fmt::format("tls {} mux {}", tls, mux));
      ShadowSocksOption o;
      o.Name = "ss";
      o.Server = "127.0.0.1";
      o.Port = port;
      o.Password = std::string(kSsPassword);
      o.Cipher = "aes-128-gcm";
      o.Plugin = "v2ray-plugin";
      // The test's root certificate is not added to the process here, so skip-cert-verify lets the
      // adapter accept the leaf it issued.
      o.PluginOpts = *common::yaml::Parse(fmt::format(
          "{{mode: websocket, host: localhost, path: /ws, tls: {}, skip-cert-verify: true, mux: {}}}", tls, mux));
      auto adapter = test::Made(NewShadowSocks(o));
      // The second round dials through the same adapter after the first connection was closed, so
      // state left over from it would show up here.
      for (int round = 0; round < 2; ++round) {
        auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
        ASSERT_TRUE(conn) << conn.error().Message();
        const std::string back = run.Run(test::EchoOnce(*conn, all));
        // On failure only the first 100 bytes are printed, along with the output of ss-server.
        EXPECT_TRUE(back == all) << back.substr(0, 100) << " / " << server.Output();
        (*conn)->Close();
      }
    }
  }
}

TEST(ShadowSocksV2rayPlugin, OptionErrors) {
  struct Case {
    const char* opts;
    const char* error;
  };
  const Case cases[] = {
      {"{mode: grpc}", "ss 127.0.0.1:1 obfs mode error: grpc"},
      {"{host: example.test}", ""},  // mode is required
  };
  for (const auto& c : cases) {
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = 1;
    o.Password = "x";
    o.Cipher = "aes-128-gcm";
    o.Plugin = "v2ray-plugin";
    o.PluginOpts = *common::yaml::Parse(c.opts);
    auto made = NewShadowSocks(o);
    ASSERT_FALSE(made.has_value()) << c.opts;
    // An empty `error` selects the prefix test below, which leaves the wording after "initialize
    // v2ray-plugin error: " open.
    if (*c.error) EXPECT_EQ(made.error().Message(), c.error);
    else EXPECT_EQ(made.error().Message().rfind("ss 127.0.0.1:1 initialize v2ray-plugin error: ", 0), 0u) << made.error().Message();
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
