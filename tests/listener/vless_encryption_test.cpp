// VLESS with the encryption layer instead of TLS: our adapter against our listener in each mode,
// streams byte-exact and datagrams in both UDP forms, and a client with the wrong key.
#include <gtest/gtest.h>

#include "adapter/outbound/vless.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/vless.hpp"
#include "listener/protocol_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/vless/encryption.hpp"

namespace ferrox::listener {
namespace {

using ferrox::testing::CoRunner;
using testing::CloseAndWait;
using testing::DirectTunnel;
namespace enc = transport::vless::encryption;
namespace ss_test = transport::testing_ss;

constexpr std::string_view kEncId = "5c4a3f0e-1d2b-4c3a-9e8f-7a6b5c4d3e2f";

struct EncKeys {
  enc::KeyPair x = enc::GenerateX25519();
  enc::KeyPair m = enc::GenerateMlkem768();
};

config::VlessServer EncRecord(std::string decryption) {
  config::VlessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Users = {{"carol", std::string(kEncId), ""}};
  r.Decryption = std::move(decryption);
  return r;
}

std::shared_ptr<adapter::outbound::Vless> EncClient(uint16_t port, std::string encryption, bool xudp) {
  adapter::outbound::VlessOption o;
  o.Name = "vless-enc";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = std::string(kEncId);
  o.UDP = true;
  o.PacketEncoding = xudp ? "xudp" : "packetaddr";
  o.Encryption = std::move(encryption);
  return test::Made(adapter::outbound::NewVless(o));
}

TEST(VlessEncryptionPair, StreamsAndDatagramsInEachMode) {
  EncKeys keys;
  const std::string mx = enc::EncodeKey(keys.m.public_key) + "." + enc::EncodeKey(keys.x.public_key);
  const std::string mxs = enc::EncodeKey(keys.m.private_key) + "." + enc::EncodeKey(keys.x.private_key);
  struct Case {
    std::string mode, rtt;
    bool xudp;
    size_t stream_bytes;
  } cases[] = {
      {"native", "1rtt", false, 200000},
      {"xorpub", "0rtt", true, 200000},
      {"random", "0rtt", true, 64 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.rtt);
    auto l = inbound::vless::Listener::New(DirectTunnel(), {},
                                           EncRecord(fmt::format("mlkem768x25519plus.{}.600s.{}", c.mode, mxs)));
    ASSERT_TRUE(l) << l.error().Message();
    CoRunner run;
    ss_test::EchoServer echo(run.executor());
    ss_test::UdpEcho udp_echo(run.executor());
    auto adapter = EncClient((*l)->AddrList().at(0).Port(),
                             fmt::format("mlkem768x25519plus.{}.{}.{}", c.mode, c.rtt, mx), c.xudp);
    // Twice: with 0-RTT the second dial rides on the first one's ticket.
    for (uint32_t seed : {1u, 2u}) {
      auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
      ASSERT_TRUE(conn) << conn.error().Message();
      run.Run(test::ExpectEcho(*conn, seed, {}, seed == 1 ? c.stream_bytes : 1000), std::chrono::seconds(300));
    }
    const auto to = test::LoopbackUdp(udp_echo.Port());
    auto pc = run.Run(test::Listen(adapter, test::Dest(to.String(), constant::NetWork::kUDP)));
    ASSERT_TRUE(pc) << pc.error().Message();
    for (const std::string& payload : {std::string("datagram through the encryption layer"), test::AllBytes(8)}) {
      test::Datagram d = run.Run(test::RoundTrip(*pc, payload, to));
      EXPECT_EQ(d.data, payload);
      EXPECT_EQ(d.from, to.String());
    }
    (*pc)->Close();
    CloseAndWait(*l);
  }
}

// A client holding another server's key gets no byte back: the server drops the connection at
// once (a reset, as the hello was not read to its end) and the dial fails at the handshake.
TEST(VlessEncryptionPair, WrongKeyIsRefusedSilently) {
  EncKeys keys;
  const enc::KeyPair other = enc::GenerateX25519();
  auto l = inbound::vless::Listener::New(
      DirectTunnel(), {}, EncRecord("mlkem768x25519plus.native.600s." + enc::EncodeKey(keys.x.private_key)));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  auto adapter = EncClient((*l)->AddrList().at(0).Port(),
                           "mlkem768x25519plus.native.1rtt." + enc::EncodeKey(other.public_key), false);
  auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("connect error"), std::string::npos) << conn.error().Message();
  CloseAndWait(*l);

  // The layer stands in for TLS: without either the listener is refused, with a bad value too.
  auto bad = inbound::vless::Listener::New(DirectTunnel(), {}, EncRecord("mlkem768x25519plus.native.600s"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invaild vless decryption value: mlkem768x25519plus.native.600s");
}

}  // namespace
}  // namespace ferrox::listener
