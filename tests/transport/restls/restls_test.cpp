// Restls: the record layer and both hello proofs against the published vectors and the script
// language; the client against the test server in front of nginx over TLS 1.3 and over TLS 1.2
// (streams of every size under the built-in script and one that waits for responses, every suite
// and curve a TLS 1.2 proof covers, gnutls-serv for parroted nonces, the handshake server's tickets
// relayed late), and what a wrong password, a prober, a wrong version hint and a CBC suite meet.
#include <gtest/gtest.h>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/ca/config.hpp"
#include "listener/tls_probe.hpp"
#include "support/carrier_echo.hpp"
#include "support/co_run.hpp"
#include "support/hex_bytes.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/restls_server.hpp"
#include "support/test_ca.hpp"
#include "transport/restls/client.hpp"
#include "transport/restls/record.hpp"
#include "transport/restls/tls12.hpp"

namespace ferrox::transport::restls {
namespace {

using ferrox::testing::CoRunner;
using test::HexBytes;
using test::HexText;
namespace net = common::net;

std::vector<std::byte> Ramp(uint8_t first, size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(first + i);
  return v;
}
std::span<const std::byte> Text(std::string_view s) { return std::as_bytes(std::span(s)); }

TEST(Restls, PublishedVectors) {
  const Secret secret = DeriveSecret("restls-test-password");
  EXPECT_EQ(HexText(secret), "d427372d3d4eff96566bf122d22ef0942d572f571e16524ed30e6d6f91200a09");

  const auto grease = HexBytes("00"), x25519 = Ramp(0x60, 32), psk = Ramp(0xe0, 16);
  const KeyShareEntry shares[] = {{0x0a0a, grease}, {0x001d, x25519}};
  EXPECT_EQ(HexText(HelloAuth(secret, shares, {})), "00fe18c267c9f381aaa0440919f1a4aa");
  const std::span<const std::byte> ids[] = {psk};
  EXPECT_EQ(HexText(HelloAuth(secret, shares, ids)), "854f08588a675c8828dda43900a3b3c4");

  // TLS 1.2: MACs of stand-in public keys, without and with a session ticket.
  auto p256 = HexBytes("04"), p384 = HexBytes("04");
  const auto p256_tail = Ramp(0x21, 64), p384_tail = Ramp(0x61, 96);
  p256.insert(p256.end(), p256_tail.begin(), p256_tail.end());
  p384.insert(p384.end(), p384_tail.begin(), p384_tail.end());
  EXPECT_EQ(HexText(Tls12HelloAuth(secret, Ramp(0x01, 32), p256, p384)),
            "aaf0c7b406166da324fe63096433de0de0276950d6f74d9db644f53e38f6af0d");
  EXPECT_EQ(HexText(Tls12HelloAuth(secret, Ramp(0x01, 32), p256, p384, Ramp(0xa0, 48))),
            "aaf0c7b406166da3096433de0de027694d9db644f53e38f610c50b852486a16d");

  const auto random = Ramp(0x40, 32);
  EXPECT_EQ(HexText(ServerMask(secret, random)), "9d9ccbb8f1958a1c307910bfa18d6b78");

  auto finished = HexBytes("1703030035");
  const auto tail = Ramp(0, 53);
  finished.insert(finished.end(), tail.begin(), tail.end());
  const RecordKey to_server{&secret, random, Direction::kToServer}, to_client{&secret, random, Direction::kToClient};
  struct Case {
    const RecordKey& key;
    uint64_t counter;
    bool first;
    std::optional<uint64_t> nonce;
    const char* data;
    size_t padding;
    Command command;
    const char* record;
  };
  const Case cases[] = {
      {to_server, 0, true, std::nullopt, "hello", 45, {true, 2},
       "170303003e5125a3018bde41c93609c66368656c6c6f00000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000"
       "000000"},
      {to_server, 1, false, std::nullopt, "world", 0, {}, "1703030011a2f219fe839343c4a8da13f2776f726c64"},
      {to_client, 0, false, std::nullopt, "reply", 10, {}, "170303001bc573de8ff8e11bd7566da7bf7265706c7900000000000000000000"},
      {to_server, 0, false, 1, "hi", 0, {}, "17030300160000000000000001a81ab9780462e38466ab78a96869"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const std::span<const std::byte> fin = c.first ? std::span<const std::byte>(finished) : std::span<const std::byte>{};
    std::vector<std::byte> out;
    SealRecord(c.key, c.counter, fin, c.nonce, Text(c.data), c.padding, c.command, out, std::vector<std::byte>(c.padding));
    EXPECT_EQ(HexText(out), c.record);

    // Read back: the data and command come out; another counter, another direction or a changed
    // byte anywhere make it someone else's record.
    auto opened = OpenRecord(c.key, c.counter, fin, c.nonce.has_value(), out);
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    const auto& o = **opened;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + o.data_offset), o.data_len), c.data);
    EXPECT_EQ(o.command.respond, c.command.respond);
    EXPECT_EQ(o.command.count, c.command.count);
    const RecordKey& other = c.key.direction == Direction::kToServer ? to_client : to_server;
    EXPECT_FALSE(*OpenRecord(c.key, c.counter + 1, fin, c.nonce.has_value(), out));
    EXPECT_FALSE(*OpenRecord(other, c.counter, fin, c.nonce.has_value(), out));
    for (size_t i : {size_t{3}, out.size() - 1}) {
      auto bent = out;
      bent[i] ^= std::byte{1};
      auto r = OpenRecord(c.key, c.counter, fin, c.nonce.has_value(), bent);
      EXPECT_TRUE(r.has_value() && !r->has_value()) << i;
    }
  }
}

TEST(Restls, Scripts) {
  struct Case {
    const char* text;
    size_t lines;
    uint32_t first_min, first_max;
    int first_responses;  // -1: none
  };
  const Case good[] = {
      {"", 5, 178, 415, 8},  // the built-in script; "?" is drawn once, so the range is gone
      {"100~0<3", 1, 100, 100, 3},
      {" 1 , , 2~5", 2, 1, 1, -1},
      {"~10<", 1, 0, 9, 0},
      {"0032768", 1, 32768, 32768, -1},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto lines = ParseScript(c.text);
    ASSERT_TRUE(lines.has_value()) << lines.error().Message();
    ASSERT_EQ(lines->size(), c.lines);
    const ScriptLine& l = lines->front();
    for (int i = 0; i < 20; ++i) {
      const size_t t = l.Target();
      EXPECT_GE(t, c.first_min);
      EXPECT_LE(t, c.first_max);
    }
    EXPECT_EQ(l.responses ? int(*l.responses) : -1, c.first_responses);
  }
  for (const char* bad : {"abc", "10x", "10<3<4", "10~5~5", "32768~1", "100<128", "5,7?x"}) {
    auto lines = ParseScript(bad);
    ASSERT_FALSE(lines.has_value()) << bad;
    EXPECT_EQ(lines.error().Message(), "invalid restls script");
  }
}

TEST(Restls, ConfigErrors) {
  struct Case {
    const char* hint;
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"tls14", "", "invalid version hint: should be either tls12 or tls13"},
      {"", "", "invalid version hint: should be either tls12 or tls13"},
      {"TLS13", "1,x", "invalid restls script"},
      {"Tls12", "", nullptr},
  };
  for (const auto& c : cases) {
    auto config = NewClientConfig("localhost", "pw", c.hint, c.script, "");
    if (!c.error) {
      ASSERT_TRUE(config.has_value());
      EXPECT_TRUE((*config)->tls12);
      continue;
    }
    ASSERT_FALSE(config.has_value()) << c.hint;
    EXPECT_EQ(config.error().Message(), c.error);
  }
}

// nginx as the handshake server (TLS 1.3 on one port; TLS 1.2 only, one suite and curve each, on
// the others), our test server in front of the TLS 1.3 one, and a target that echoes until the
// client's side ends.
class RestlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("nginx");
    const auto leaf = ca_.IssueLeaf();
    const std::string cert = dir_.Write("cert.pem", ca_.ChainPem(leaf));
    const std::string key = dir_.Write("key.pem", leaf.key_pem);
    tls_port_ = nginx_.NewPort();
    std::string http = fmt::format(
        "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; ssl_protocols TLSv1.3; "
        "return 200 \"site\\n\"; }}\n",
        tls_port_, cert, key);
    for (auto& s : tls12_) {
      s.port = nginx_.NewPort();
      http += fmt::format(
          "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; ssl_protocols TLSv1.2; "
          "ssl_ciphers {}; ssl_ecdh_curve {}; return 200 \"site12\\n\"; }}\n",
          s.port, cert, key, s.cipher, s.curve);
    }
    cbc_port_ = nginx_.NewPort();
    http += fmt::format(
        "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; ssl_protocols TLSv1.2; "
        "ssl_ciphers ECDHE-ECDSA-AES128-SHA; return 200 \"site12\\n\"; }}\n",
        cbc_port_, cert, key);
    ASSERT_TRUE(nginx_.Start(http));
    ASSERT_FALSE(component::ca::AddCertificate(ca_.Root().cert_pem));
    echo_ = *net::TcpListener::Listen(run_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ferrox::testing::Spawn(run_.executor(), [this]() -> Task<void> {
      for (;;) {
        auto c = co_await echo_->Accept();
        if (!c) co_return;
        ferrox::testing::Spawn(co_await asio::this_coro::executor, test::EchoHalfClosing(*c));
      }
    });
    server_ = std::make_unique<test::RestlsServer>(run_.executor(), "restls-pw", tls_port_,
                                                   echo_->LocalEndpoint().port());
  }
  void TearDown() override {
    server_.reset();
    if (echo_) echo_->Close();
    component::ca::ResetCertificate();
  }

  std::unique_ptr<test::RestlsServer> ServerBefore(uint16_t handshake_port) {
    return std::make_unique<test::RestlsServer>(run_.executor(), "restls-pw", handshake_port,
                                                echo_->LocalEndpoint().port());
  }

  Task<Result<net::ConnPtr>> Dial(ClientConfigPtr config) { return DialPort(std::move(config), server_->Port()); }
  Task<Result<net::ConnPtr>> DialPort(ClientConfigPtr config, uint16_t port) {
    auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), port});
    if (!c) co_return c.error();
    auto conn = co_await NewRestls(context::Context::Background(), *c, std::move(config));
    if (!conn) (*c)->Close();
    co_return conn;
  }

  // What a prober without the password meets at `port`: the page behind a verified handshake.
  Task<std::string> Probe(uint16_t port) {
    auto tcp = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), port});
    if (!tcp) co_return tcp.error().Message();
    auto base = std::make_shared<component::tls::Config>();
    base->server_name = "localhost";
    auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = base});
    if (!cfg) co_return cfg.error().Message();
    auto tls = *component::tls::Stream::Client(*tcp, *cfg);
    if (Error e = co_await tls->Handshake()) co_return e.Message();
    (void)co_await tls->Write(std::string_view("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    std::string got;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto r = co_await tls->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    tls->Close();
    co_return got;
  }

  test::TestCA ca_;
  test::TempDir dir_;
  test::Nginx nginx_;
  uint16_t tls_port_ = 0;
  uint16_t cbc_port_ = 0;  // TLS 1.2 with a CBC suite only
  // Each curve the TLS 1.2 proof covers, and each AEAD suite family.
  struct Tls12Server {
    const char* cipher;
    const char* curve;
    uint16_t port = 0;
  };
  Tls12Server tls12_[3] = {{"ECDHE-ECDSA-AES128-GCM-SHA256", "X25519"},
                           {"ECDHE-ECDSA-AES256-GCM-SHA384", "secp384r1"},
                           {"ECDHE-ECDSA-CHACHA20-POLY1305", "prime256v1"}};
  CoRunner run_;
  std::shared_ptr<net::TcpListener> echo_;
  std::unique_ptr<test::RestlsServer> server_;
};

TEST_F(RestlsPair, StreamsOfEverySize) {
  for (const char* script : {"", "40<1,300~100<3,0<2,20"}) {
    for (const char* fingerprint : {"", "firefox"}) {
      SCOPED_TRACE(fmt::format("script '{}' fingerprint '{}'", script, fingerprint));
      auto config = NewClientConfig("localhost", "restls-pw", "tls13", script, fingerprint);
      ASSERT_TRUE(config.has_value());
      uint32_t seed = 1;
      for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{1} << 20}) {
        auto conn = run_.Run(Dial(*config));
        ASSERT_TRUE(conn.has_value()) << conn.error().Message();
        run_.Run(test::ExpectHalfClosingEcho(*conn, seed++, size));
      }
    }
  }
  EXPECT_EQ(server_->Relayed(), 0);
  // nginx sends its tickets once it has the client's Finished: relayed late, counted, dropped.
  EXPECT_GT(server_->LateRecords(), 0);
}

TEST_F(RestlsPair, WrongPasswordAndProbesMeetTheHandshakeServer) {
  auto config = NewClientConfig("localhost", "not-the-password", "tls13", "", "");
  ASSERT_TRUE(config.has_value());
  auto conn = run_.Run(Dial(*config));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "restls: the server did not prove the password");
  EXPECT_EQ(server_->Relayed(), 1);

  // A prober without the password: nginx's certificate (verified against the test CA for
  // localhost) and page.
  const std::string page = run_.Run(Probe(server_->Port()));
  EXPECT_NE(page.find("site\n"), std::string::npos) << page;
  EXPECT_EQ(server_->Relayed(), 2);

  // A TLS 1.2 hint before a TLS 1.3 server fails before any data is sent.
  auto tls12 = NewClientConfig("localhost", "restls-pw", "tls12", "", "");
  ASSERT_TRUE(tls12.has_value());
  auto refused = run_.Run(Dial(*tls12));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "restls: the handshake server negotiated TLS 1.3 while the version hint is tls12");
}

TEST_F(RestlsPair, Tls12HandshakeServers) {
  // gnutls-serv numbers its AES-GCM explicit nonces from zero: the Restls server then parrots them.
  FERROX_REQUIRE_PROGRAM("gnutls-serv");
  const std::string cert = dir_.Path() + "/cert.pem", key = dir_.Path() + "/key.pem";
  const uint16_t gnutls_port = test::FreePort();
  test::PeerProcess gnutls({"gnutls-serv", "--echo", "-q", "--disable-client-cert", "-p", std::to_string(gnutls_port), "--x509certfile", cert,
                            "--x509keyfile", key, "--priority",
                            "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP256R1"});
  ASSERT_TRUE(gnutls.WaitForPort(gnutls_port, std::chrono::seconds(20))) << gnutls.Output();
  std::vector<Tls12Server> servers(std::begin(tls12_), std::end(tls12_));
  servers.push_back({"gnutls AES-128-GCM", "secp256r1", gnutls_port});
  for (const auto& hs : servers) {
    auto server = ServerBefore(hs.port);
    for (const char* script : {"", "40<1,300~100<3,0<2,20"}) {
      SCOPED_TRACE(fmt::format("{} {} script '{}'", hs.cipher, hs.curve, script));
      auto config = NewClientConfig("localhost", "restls-pw", "TLS12", script, "");
      ASSERT_TRUE(config.has_value());
      uint32_t seed = 1;
      for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{1} << 20}) {
        auto conn = run_.Run(DialPort(*config, server->Port()));
        ASSERT_TRUE(conn.has_value()) << conn.error().Message();
        run_.Run(test::ExpectHalfClosingEcho(*conn, seed++, size));
      }
    }
    EXPECT_EQ(server->Relayed(), 0);
    EXPECT_EQ(server->Authenticated(), 8);
    EXPECT_EQ(server->Parroting(), hs.port == gnutls_port ? 8 : 0);
  }
}

// A TLS 1.2 handshake server with an RSA key that signs its key exchange with PKCS#1 v1.5, one
// that also asks for a client certificate (which the client answers with an empty list, as a
// browser without one does), and one that signs with PSS and asks as well.
TEST_F(RestlsPair, Tls12RsaServersAndCertificateRequests) {
  FERROX_REQUIRE_PROGRAM("openssl");
  const std::string cert = dir_.Path() + "/rsa.pem", key = dir_.Path() + "/rsa.key";
  auto made = test::Shell(fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
      "-keyout {} -out {} 2>&1",
      key, cert));
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_FALSE(component::ca::AddCertificate(test::Shell("cat " + cert).out));
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  } cases[] = {
      {"PKCS#1 v1.5", {"-sigalgs", "RSA+SHA256"}},
      {"PKCS#1 v1.5 asking for a certificate", {"-sigalgs", "RSA+SHA384", "-verify", "1"}},
      {"PSS asking for a certificate", {"-sigalgs", "RSA-PSS+SHA256", "-verify", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = test::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", fmt::format("127.0.0.1:{}", port),
                                     "-cert", cert, "-key", key, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    test::PeerProcess openssl(argv);
    ASSERT_TRUE(openssl.WaitForPort(port, std::chrono::seconds(20))) << openssl.Output();
    auto server = ServerBefore(port);
    auto config = NewClientConfig("localhost", "restls-pw", "tls12", "", "");
    ASSERT_TRUE(config.has_value());
    auto conn = run_.Run(DialPort(*config, server->Port()));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message() << openssl.Output();
    run_.Run(test::ExpectHalfClosingEcho(*conn, 7, 100000));
    EXPECT_EQ(server->Authenticated(), 1);
  }
}

TEST_F(RestlsPair, Tls12WrongPasswordHintAndProbes) {
  auto server = ServerBefore(tls12_[0].port);
  struct Case {
    const char* password;
    const char* hint;
    const char* error;
  };
  // A wrong password, and a TLS 1.3 hint whose proof the server cannot find: both fall back to the
  // relay; the client then meets nginx itself, sends no data and fails.
  const Case cases[] = {{"not-the-password", "tls12", "restls: the server did not prove the password"},
                        {"restls-pw", "tls13", "tls: the server did not select TLS 1.3"}};
  int relayed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.password, c.hint));
    auto config = NewClientConfig("localhost", c.password, c.hint, "", "");
    ASSERT_TRUE(config.has_value());
    auto conn = run_.Run(DialPort(*config, server->Port()));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.error);
    EXPECT_TRUE(run_.Run(ferrox::testing::Eventually([&] { return server->Relayed() == relayed + 1; }, std::chrono::seconds(20))));
    ++relayed;
  }
  const std::string page = run_.Run(Probe(server->Port()));
  EXPECT_NE(page.find("site12\n"), std::string::npos) << page;
  EXPECT_EQ(server->Authenticated(), 0);

  // A suite other than ECDHE with an AEAD is refused (a browser hello offers CBC suites too).
  auto cbc = ServerBefore(cbc_port_);
  auto config = NewClientConfig("localhost", "restls-pw", "tls12", "", "firefox");
  ASSERT_TRUE(config.has_value());
  auto conn = run_.Run(DialPort(*config, cbc->Port()));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "restls: the handshake server chose suite 0xc009, which we do not run");
}

}  // namespace
}  // namespace ferrox::transport::restls
