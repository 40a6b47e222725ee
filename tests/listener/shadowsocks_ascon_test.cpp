// The Shadowsocks server with the AEAD methods whose primitives are ours (Ascon, AEGIS, LEA-GCM,
// Rabbit-Poly1305, Deoxys-II, AEZ): our client's streams and datagrams through it to a local echo.
#include <gtest/gtest.h>

#include "listener/inbound/shadowsocks.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "tunnel/fakes.hpp"

namespace ferrox::listener::ss_ascon_server_test {

using namespace listener::testing;
using ferrox::testing::CoRunner;

TEST(ShadowsocksAscon, StreamAndDatagramThroughServer) {
  for (const char* method : {"ascon128", "ascon128a", "rabbit128-poly1305", "aegis-128l", "aegis-256", "lea-128-gcm",
                             "lea-192-gcm", "lea-256-gcm", "deoxys-ii-256-128", "aez-384"}) {
    SCOPED_TRACE(method);
    auto tunnel = DirectTunnel();
    auto l = shadowsocks::New(tunnel, {}, Record(method));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    const ServerPorts ports = PortsOf(**l);
    auto cipher = ClientCipher(method);
    CoRunner run;
    ss_test::EchoServer echo(run.executor());
    ss_test::UdpEcho udp_echo(run.executor());
    run.Run(EchoThroughServer(cipher, ports.tcp, echo.Port()));
    EXPECT_TRUE(run.Run(EchoDatagram(cipher, ports.udp, udp_echo.Port())));
    CloseAndWait(*l);
  }
}

}  // namespace ferrox::listener::ss_ascon_server_test
