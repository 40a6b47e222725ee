// The Shadowsocks adapter's kcptun plugin against kcptun-server in front of ss-server: streams to a
// host name and to an address come back byte for byte, all on the plugin's one KCP session.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/peers.hpp"
#include "common/yaml/value.hpp"
#include "support/adapter_dial.hpp"
#include "support/peer_process.hpp"

namespace ferrox::adapter::outbound {
namespace {

TEST(ShadowSocksKcptun, StreamsThroughKcptunServerAndSsServer) {
  FERROX_REQUIRE_PROGRAM("ss-server");
  FERROX_REQUIRE_PROGRAM("kcptun-server");
  auto echo = test::NewEchoServer();
  const uint16_t ss_port = test::FreePort();
  test::PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "kcp pw", "-m",
                            "chacha20-ietf-poly1305"});
  ASSERT_TRUE(server.WaitForPort(ss_port)) << server.Output();
  uint16_t kcp_port = 0;
  const int fd = test::BindLoopback(SOCK_DGRAM, kcp_port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  test::PeerProcess kcp({"kcptun-server", "-l", fmt::format("127.0.0.1:{}", kcp_port), "-t",
                         fmt::format("127.0.0.1:{}", ss_port), "--key", "kcp key", "--crypt", "salsa20", "--quiet"});

  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = kcp_port;
  o.Password = "kcp pw";
  o.Cipher = "chacha20-ietf-poly1305";
  o.Plugin = "kcptun";
  o.PluginOpts = *common::yaml::Parse("{key: kcp key, crypt: salsa20}");
  auto adapter = test::Made(NewShadowSocks(o));
  EXPECT_TRUE(adapter->SupportUOT());  // the tunnel carries streams only

  testing::CoRunner run;
  const std::string all = test::AllBytes(64);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("{}:{}", host, echo->Port()))),
                        std::chrono::seconds(60));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(run.Run(test::EchoOnce(*conn, all), std::chrono::seconds(60)), all);
    (*conn)->Close();
  }
  adapter->Close();
}

}  // namespace
}  // namespace ferrox::adapter::outbound
