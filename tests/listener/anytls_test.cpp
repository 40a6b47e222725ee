// AnyTLS over real TLS, our adapter against our server: streams and datagrams byte-exact, one
// session reused by streams in turn, and what a client with a wrong password or a short preamble
// meets (a silent close). Also the entry's refusals.
#include <gtest/gtest.h>

#include "adapter/outbound/anytls.hpp"
#include "component/tls/stream.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/anytls.hpp"
#include "listener/pair_matrix.hpp"
#include "listener/protocol_fixture.hpp"
#include "listener/tls_probe.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/stream_echo.hpp"
#include "transport/anytls/client.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::anytls_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
namespace net = common::net;
using AnyTLSListener = inbound::anytls::Listener;

constexpr std::string_view kAnyTlsPassword = "sixteen pads";

config::AnyTLSServer ServerRecord(const ServerCerts& certs) {
  return OneUserRecord<config::AnyTLSServer>(certs, "alice", kAnyTlsPassword);
}

std::shared_ptr<adapter::outbound::AnyTLS> Proxy(uint16_t port, std::string password = std::string(kAnyTlsPassword)) {
  adapter::outbound::AnyTLSOption o;
  o.Name = "anytls";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = std::move(password);
  o.SNI = "localhost";
  o.Cert.SkipCertVerify = true;
  o.UDP = true;
  return test::Made(adapter::outbound::NewAnyTLS(o));
}

uint16_t ServerPort(const AnyTLSListener& l) { return l.AddrList().at(0).Port(); }

INSTANTIATE_TEST_SUITE_P(AnyTLS, ProtocolPair,
                         ::testing::Values(PairRow{"anytls",
                                                   [](const ServerCerts& certs) {
                                                     return StartPairOf<AnyTLSListener>(
                                                         ServerRecord(certs), [](uint16_t port) { return Proxy(port); });
                                                   },
                                                   64 << 20}),
                         PairRowName);

TEST(AnyTLSPair, StreamsInTurnShareOneSession) {
  ServerCerts certs;
  auto l = AnyTLSListener::New(DirectTunnel(), {}, ServerRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  auto proxy = Proxy(ServerPort(**l));
  for (uint32_t seed = 0; seed < 20; ++seed) {
    auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("localhost:{}", echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    run.Run(test::ExpectEcho(*conn, seed, {}, 2000));
    // The stream's end returns its session to the pool once the peer's FIN or our close lands.
    ASSERT_TRUE(ferrox::testing::WaitFor([&] { return proxy->client().pool()->IdleSessions() == 1; }));
  }
  EXPECT_EQ(proxy->client().pool()->LiveSessions(), 1u);
  proxy->Close();
  auto after = run.Run(test::Dial(proxy, test::Dest(fmt::format("localhost:{}", echo.Port()))));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "io: read/write on closed pipe");
  CloseAndWait(*l);
}

TEST(AnyTLSServer, WrongPasswordMeetsASilentClose) {
  ServerCerts certs;
  auto l = AnyTLSListener::New(DirectTunnel(), {}, ServerRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  transport::anytls::PaddingHolder holder;
  // A client's start: preamble, settings and a heartbeat request.
  auto start = [&](std::string_view password) {
    auto bytes = transport::anytls::AuthPacket(transport::anytls::HashPassword(password), *holder.Load());
    transport::anytls::AppendFrame(bytes, transport::anytls::kCmdSettings, 0,
                                   std::as_bytes(std::span(std::string_view("v=2"))));
    transport::anytls::AppendFrame(bytes, transport::anytls::kCmdHeartRequest, 7);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  CoRunner run;
  EXPECT_EQ(run.Run(ProbeTls(ServerPort(**l), start("wrong"))), "");
  // The same start with the right password: the settings named no scheme, so the server sends
  // its own, then its settings and the heartbeat's answer.
  std::vector<std::byte> answer;
  transport::anytls::AppendFrame(answer, transport::anytls::kCmdUpdatePaddingScheme, 0,
                                 std::as_bytes(std::span(transport::anytls::kDefaultPaddingScheme)));
  transport::anytls::AppendFrame(answer, transport::anytls::kCmdServerSettings, 0,
                                 std::as_bytes(std::span(std::string_view("v=2"))));
  transport::anytls::AppendFrame(answer, transport::anytls::kCmdHeartResponse, 7);
  const std::string got = run.Run(ProbeTls(ServerPort(**l), start(kAnyTlsPassword), answer.size()));
  EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(answer.data()), answer.size()));
  CloseAndWait(*l);
}

TEST(AnyTLSServer, EntryRefusals) {
  ServerCerts certs;
  config::AnyTLSServer no_key = ServerRecord(certs);
  no_key.Tls.PrivateKey.clear();
  config::AnyTLSServer bad_scheme = ServerRecord(certs);
  bad_scheme.PaddingScheme = "0=30-30";
  config::AnyTLSServer own_scheme = ServerRecord(certs);
  own_scheme.PaddingScheme = "stop=1\n0=10-10";
  ExpectListens<AnyTLSListener, config::AnyTLSServer>({
      {no_key, "disallow using AnyTLS without certificates config"},
      {bad_scheme, "incorrect padding scheme format"},
      {own_scheme, ""},
  });
}

}  // namespace
}  // namespace ferrox::listener::anytls_test
