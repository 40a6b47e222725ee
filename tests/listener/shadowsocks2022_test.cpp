// The Shadowsocks server with the 2022 methods: our client's streams and datagrams through it to
// a local echo, for every method; a key text that is not a key refuses to start.
#include <gtest/gtest.h>

#include "listener/inbound/shadowsocks.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "tunnel/fakes.hpp"

namespace ferrox::listener::ss2022_server_test {

using namespace listener::testing;
using ferrox::testing::CoRunner;

class Every2022Method : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(Every2022Method, StreamAndDatagramThroughServer) {
  const auto [method, key] = GetParam();
  auto tunnel = DirectTunnel();
  auto l = shadowsocks::New(tunnel, {}, Record(method, "127.0.0.1:0", true, key));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const ServerPorts ports = PortsOf(**l);
  auto cipher = ClientCipher(method, key);
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor());
  run.Run(EchoThroughServer(cipher, ports.tcp, echo.Port()));
  EXPECT_TRUE(run.Run(EchoDatagram(cipher, ports.udp, udp_echo.Port())));
  CloseAndWait(*l);
  // The server takes one key: a key list is not a key.
  auto listed = shadowsocks::New(tunnel, {}, Record(method, "127.0.0.1:0", true, std::string(key) + ":" + key));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Message().starts_with("bad key: need ")) << listed.error().Message();
}

constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

INSTANTIATE_TEST_SUITE_P(Methods, Every2022Method,
                         ::testing::Values(std::pair{"2022-blake3-aes-128-gcm", kKey16},
                                           std::pair{"2022-blake3-aes-256-gcm", kKey32},
                                           std::pair{"2022-blake3-chacha20-poly1305", kKey32},
                                           std::pair{"2022-blake3-chacha8-poly1305", kKey32},
                                           std::pair{"2022-blake3-aes-128-ccm", kKey16},
                                           std::pair{"2022-blake3-aes-256-ccm", kKey32}),
                         [](const auto& info) {
                           std::string s = info.param.first;
                           for (char& c : s) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

}  // namespace ferrox::listener::ss2022_server_test
