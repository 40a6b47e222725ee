// What the Shadowsocks server tests share: a server record on loopback, and clients of ours that
// send a stream or a datagram through a server to a local echo and compare what comes back.
#pragma once

#include "common/net/packet/packet_conn.hpp"
#include "listener/fixture.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::testing {

namespace ss_test = transport::testing_ss;
namespace net = common::net;

inline constexpr std::string_view kPassword = "correct horse battery";

inline config::ShadowsocksServer Record(std::string cipher, std::string listen = "127.0.0.1:0", bool udp = true,
                                        std::string password = std::string(kPassword)) {
  config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = std::move(listen);
  r.Cipher = std::move(cipher);
  r.Password = std::move(password);
  r.Udp = udp;
  return r;
}

// The TCP and UDP ports of a one-address server.
struct ServerPorts {
  uint16_t tcp = 0;
  uint16_t udp = 0;
};
inline ServerPorts PortsOf(const shadowsocks::Listener& l) {
  ServerPorts p;
  for (const auto& a : l.AddrList()) (a.Network() == "udp" ? p.udp : p.tcp) = a.Port();
  return p;
}

inline transport::shadowsocks::core::CipherPtr ClientCipher(std::string_view method,
                                                            std::string_view password = kPassword) {
  auto c = transport::shadowsocks::core::PickCipher(method == "none" ? "dummy" : method, {}, password);
  EXPECT_TRUE(c.has_value()) << method;
  return c ? *c : nullptr;
}

// Our client's stream through the server at `port` to the echo.
inline Task<void> EchoThroughServer(transport::shadowsocks::core::CipherPtr cipher, uint16_t port,
                                    uint16_t echo_port) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(port));
  EXPECT_TRUE(c.has_value());
  if (!c) co_return;
  co_await test::ExpectEcho(cipher->StreamConn(*c), echo_port, ss_test::SocksAddr(echo_port));
}

// Sends `datagram` on `pc` to `to` until something comes back (loopback may still drop one: a few
// tries) and tells whether it was the same bytes.
inline Task<bool> EchoOne(net::packet::EnhancePacketConnPtr pc, net::Addr to, std::vector<std::byte> datagram) {
  bool echoed = false;
  for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
    EXPECT_FALSE((co_await pc->WriteTo(datagram, to)).err);
    pc->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(2)));
    auto got = co_await pc->WaitReadFrom();
    if (got.err.IsTimeout()) continue;
    EXPECT_FALSE(got.err) << got.err.Message();
    echoed = std::equal(got.data.begin(), got.data.end(), datagram.begin(), datagram.end());
    EXPECT_TRUE(echoed);
    break;
  }
  pc->Close();
  co_return echoed;
}

inline net::Addr LoopbackUdp(uint16_t port) { return net::Addr::Udp({*net::IPAddr::Parse("127.0.0.1"), port}); }

// One datagram of ours through the server at `port` to the UDP echo: it must come back with the
// echo's address in front, byte for byte.
inline Task<bool> EchoDatagram(transport::shadowsocks::core::CipherPtr cipher, uint16_t port, uint16_t echo_port) {
  auto udp = *net::UdpConn::Listen(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
  auto datagram = ss_test::SocksAddr(echo_port);
  auto payload = test::RandomPayload(1200, port);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  co_return co_await EchoOne(cipher->PacketConn(net::packet::NewEnhancePacketConn(udp)), LoopbackUdp(port),
                             std::move(datagram));
}

}  // namespace ferrox::listener::testing
