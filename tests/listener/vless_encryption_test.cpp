// VLESS with the encryption layer instead of TLS: our adapter against our listener in each mode,
// streams byte-exact and datagrams in both UDP forms, and a client with the wrong key.
#include <gtest/gtest.h>

#include "adapter/outbound/vless.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/vless.hpp"
#include "listener/pair_matrix.hpp"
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
using testing::PairRow;
using testing::ProtocolPair;
using testing::ServerCerts;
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

// One mode of the encryption layer; with 0-RTT the second stream rides on the first one's ticket.
PairRow EncRow(std::string mode, std::string rtt, bool xudp, size_t stream_bytes) {
  std::string name = "vless_encryption_" + mode + "_" + rtt;
  auto start = [mode, rtt, xudp](const ServerCerts&) {
    EncKeys keys;
    const std::string mx = enc::EncodeKey(keys.m.public_key) + "." + enc::EncodeKey(keys.x.public_key);
    const std::string mxs = enc::EncodeKey(keys.m.private_key) + "." + enc::EncodeKey(keys.x.private_key);
    return testing::StartPairOf<inbound::vless::Listener>(
        EncRecord(fmt::format("mlkem768x25519plus.{}.600s.{}", mode, mxs)), [&](uint16_t port) {
          return EncClient(port, fmt::format("mlkem768x25519plus.{}.{}.{}", mode, rtt, mx), xudp);
        });
  };
  return {std::move(name), start, stream_bytes, {}, std::chrono::seconds(300)};
}

INSTANTIATE_TEST_SUITE_P(VlessEncryption, ProtocolPair,
                         ::testing::Values(EncRow("native", "1rtt", false, 200000),
                                           EncRow("xorpub", "0rtt", true, 200000),
                                           EncRow("random", "0rtt", true, 64 << 20)),
                         testing::PairRowName);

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
