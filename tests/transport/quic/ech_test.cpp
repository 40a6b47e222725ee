// ECH over QUIC: our client seals its hello (the handshake then runs on our own TLS engine)
// and our server answers it when it holds the key: streams, datagrams and the exporter work, and
// on the wire (as tshark reads the Initial packets) only the public name shows. A server without
// the key is refused by the client; a plain client still reaches a server that holds one.
#include <gtest/gtest.h>

#include "common/net/udp_conn.hpp"
#include "component/tls/engine/hpke.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/ech_config.hpp"
#include "support/packet_tap.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/test_verifier.hpp"
#include "transport/tuic/client.hpp"
#include "transport/tuic/server.hpp"

namespace ferrox::transport::quic {
namespace {

using testing::CoRunner;
namespace eng = component::tls::engine;

constexpr std::string_view kPublicName = "public.example";

std::shared_ptr<common::net::UdpConn> Loopback(const Executor& ex) {
  auto pc = common::net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(pc.has_value());
  return *pc;
}

// Echoes the first stream of each connection and keeps the last connection.
Task<void> EchoFirstStream(ServerPtr server, std::shared_ptr<ConnectionPtr> last) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return;
    *last = *c;
    auto s = co_await (*c)->AcceptStream();
    if (!s) continue;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto r = co_await (*s)->Read(buf);
      if (r.n > 0 && (co_await (*s)->Write(std::span(buf.data(), r.n))).err) break;
      if (r.err) break;
    }
    (*s)->CloseWrite();
  }
}

struct EchPki {
  test::TestCA ca;
  test::IssuedCert leaf = ca.IssueLeaf();
  eng::hpke::KeyPair key = *eng::hpke::GenerateKeyPair();
  std::vector<uint8_t> config = test::EchConfigBytes(5, key.public_key, {{1, 1}}, kPublicName);

  ServerOptions Server(bool ech) const {
    ServerOptions o;
    o.alpn = {"test"};
    o.datagrams = true;
    o.cert_chain_pem = ca.ChainPem(leaf);
    o.key_pem = leaf.key_pem;
    if (ech) {
      auto keys = std::make_shared<const component::tls::EchServerKeys>(
          component::tls::EchServerKeys{{config, key.private_key, true}});
      o.ech_keys = [keys] { return keys; };
    }
    return o;
  }
  ClientOptions Client(bool ech) const {
    ClientOptions o;
    o.alpn = {"test"};
    o.datagrams = true;
    o.server_name = "localhost";
    o.verify = TrustingTestRoot(ca);
    if (ech) {
      o.ech = [list = test::EchConfigListOf({config})]() -> Task<Result<std::vector<uint8_t>>> { co_return list; };
    }
    return o;
  }
};

TEST(QuicEch, ClientAndServerOnOurEngine) {
  struct Case {
    const char* name;
    bool client_ech, server_ech;
    const char* error;  // the client's, when it must fail
  } cases[] = {
      {"ECH both ends", true, true, nullptr},
      {"a plain client to a server holding a key", false, true, nullptr},
      {"a server without the key", true, false, "the server did not accept ECH"},
  };
  EchPki pki;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CoRunner run;
    auto server = Server::Listen(Loopback(run.executor()), pki.Server(tc.server_ech));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    auto last = std::make_shared<ConnectionPtr>();
    common::runtime::Spawn(run.executor(), EchoFirstStream(*server, last), "test server");
    auto tap = std::make_shared<test::TapPacketConn>(Loopback(run.executor()));
    run.Run([&]() -> Task<void> {
      auto c = co_await Dial(tap, (*server)->LocalAddr(), pki.Client(tc.client_ech));
      if (tc.error) {
        EXPECT_FALSE(c.has_value());
        if (!c) EXPECT_NE(c.error().Message().find(tc.error), std::string::npos) << c.error().Message();
        co_return;
      }
      EXPECT_TRUE(c.has_value()) << c.error().Message();
      if (!c) co_return;
      auto conn = *c;
      EXPECT_EQ(conn->Alpn(), "test");
      auto s = co_await conn->OpenStream();
      EXPECT_TRUE(s.has_value());
      if (s) co_await test::ExpectEcho(*s, 3, {}, 1 << 20);
      const auto d = test::RandomPayload(900, 9);
      EXPECT_FALSE(co_await conn->SendDatagram(d));
      // The exporter agrees on both ends (and TUIC's authentication stands on it).
      auto mine = conn->ExportKeyingMaterial("EXPORTER-test", {}, 32);
      auto theirs = (*last)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
      EXPECT_TRUE(mine.has_value() && theirs.has_value());
      if (mine && theirs) EXPECT_TRUE(*mine == *theirs);
      conn->Close();
    }(), std::chrono::seconds(60));
    (*server)->Close();

    // tshark reads the name in the Initial packets (no keys needed for those).
    if (!tc.client_ech) continue;
    if (!test::HaveProgram("tshark")) {
      if (test::PeersRequired()) ADD_FAILURE() << "missing peer: program tshark";
      continue;
    }
    test::TempDir dir;
    tap->WritePcap(dir.Path() + "/ech.pcap");
    auto r = test::Shell(fmt::format("timeout 60 tshark -n -r {}/ech.pcap -d udp.port=={},quic -T fields "
                                     "-e tls.handshake.extensions_server_name -e tls.handshake.extension.type 2>/dev/null",
                                     dir.Path(), tap->LocalAddr().Port()));
    EXPECT_NE(r.out.find(kPublicName), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("localhost"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("65037"), std::string::npos) << "the encrypted_client_hello extension: " << r.out;
  }
}

// TUIC version 5 authenticates with the TLS exporter: over a sealed hello both ends take it from
// our engine, and a proxied stream goes through.
TEST(QuicEch, TuicVersion5AuthenticatesOverIt) {
  EchPki pki;
  CoRunner run;
  const auto uuid = *common::utils::UUID::Parse("5a3c9e1e-0b7d-4f55-9a6c-2f1d8e4b7a10");
  tuic::ServerOptions so;
  so.quic = pki.Server(true);
  so.users[uuid] = "quic pass";
  so.authentication_timeout = std::chrono::seconds(10);
  auto user = std::make_shared<std::string>();
  so.handle_tcp = [user](common::net::ConnPtr conn, socks5::Addr, std::string who) -> Error {
    *user = who;
    common::runtime::Spawn(
        conn->GetExecutor(),
        test::ServeEcho(conn),
        "test echo");
    return {};
  };
  auto server = tuic::Server::New(so, Loopback(run.executor()));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  common::runtime::Spawn(run.executor(), [](tuic::ServerPtr s) -> Task<void> { co_await s->Serve(); }(*server),
                         "test tuic");
  auto co = std::make_shared<tuic::ClientOptions>();
  co->quic = pki.Client(true);
  co->uuid = uuid;
  co->password = "quic pass";
  const auto addr = (*server)->LocalAddr();
  auto client = tuic::Client::New(co, false, [addr](context::ContextPtr) -> Task<Result<tuic::DialResult>> {
    co_return tuic::DialResult{Loopback(co_await asio::this_coro::executor), addr};
  });
  run.Run([&]() -> Task<void> {
    auto conn = co_await client->DialContext(context::Context::Background(), *test::Dest("echo.test:80"));
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (conn) co_await test::ExpectEcho(*conn, 5, {}, 256 << 10);
  }(), std::chrono::seconds(60));
  EXPECT_FALSE(user->empty()) << "the stream was served for the authenticated user";
  client->Close();
  (*server)->Close();
}

}  // namespace
}  // namespace ferrox::transport::quic
