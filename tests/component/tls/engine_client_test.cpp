// Our own TLS 1.3 client against independent servers on loopback: both key exchanges, the three
// AEADs, HelloRetryRequest, key updates, resumption, certificate checks and a large transfer.
#include <gtest/gtest.h>

#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/session_cache.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls {
namespace {

using engine::EngineStream;
using engine::EngineStreamPtr;
using test::RunFor;

// Sends `line` and expects `want` back.
Task<Error> EchoLine(EngineStreamPtr s, std::string line, std::string want) {
  // No caller in this chain needs to shake hands first: the first Write runs the handshake, so
  // certificate and alert errors also come out of this function.
  if (IoResult w = co_await s->Write(line); w.err) co_return w.err;
  std::string got;
  std::array<std::byte, 256> buf;
  // TLS may deliver the line in several records, so it reads until enough bytes are in.
  while (got.size() < want.size()) {
    IoResult r = co_await s->Read(buf);
    // Bytes are kept before the error is looked at, so a read that returns both loses no data.
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) co_return r.err;
  }
  // Extra bytes fail the comparison as well, not just wrong ones.
  co_return got == want ? Error{} : Error::Format("echo mismatch: {:?}", got);
}

// The peers are separate server programs that read their certificate and key from disk, so the
// fixture writes both to a temporary directory shared by the tests.
class EngineClientTest : public ::testing::Test {
 protected:
  EngineClientTest() {
    leaf_ = ca_.IssueLeaf();
    chain_file_ = dir_.Write("chain.pem", ca_.ChainPem(leaf_));
    key_file_ = dir_.Write("key.pem", leaf_.key_pem);
  }

  // Trusts just the test root. Tests adjust the returned object before dialling; a new one is made
  // on each call.
  ConfigPtr ClientConfig(std::string name = "localhost") {
    auto c = std::make_shared<Config>();
    c->server_name = std::move(name);
    c->root_cas = ca::CertPool::New();
    c->root_cas->AddCert(ca_.Root().cert);
    return c;
  }

  // Connects the socket and builds the stream but does not handshake, so a refused certificate
  // shows up in the first exchange and not here.
  Result<EngineStreamPtr> Dial(uint16_t port, const ConfigPtr& config) {
    auto conn = test::DialLoopback(ioc_, port);
    if (!conn) return conn.error();
    return EngineStream::Client(*conn, config, EngineStream::PlainRecipe(*config));
  }

  // With -rev the server returns each line reversed, so "ping\n" comes back as "gnip\n". Extra
  // arguments go at the end.
  std::vector<std::string> OpensslArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-cert", chain_file_, "-cert_chain", chain_file_, "-key", key_file_, "-tls1_3", "-rev"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // This server echoes lines unchanged, which is why the expected answer depends on the server in
  // use.
  std::vector<std::string> GnutlsArgs(std::string priority) {
    return {"--x509certfile", chain_file_, "--x509keyfile", key_file_, "--priority", priority};
  }

  asio::io_context ioc_;
  test::TestCA ca_;
  test::IssuedCert leaf_;
  test::TempDir dir_;
  std::string chain_file_, key_file_;
};

// Removes all ciphers and groups and ends in a colon, so a case appends the one cipher and the one
// group it wants and the server can choose nothing else.
constexpr const char* kGnutls13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:-GROUP-ALL:";

TEST_F(EngineClientTest, GroupsSuitesRetryAndKeyUpdate) {
  FERROX_REQUIRE_PROGRAM("openssl");
  FERROX_REQUIRE_PROGRAM("gnutls-serv");
  struct Case {
    const char* name;
    bool openssl;  // else gnutls-serv
    std::vector<std::string> server;  // openssl arguments, or the gnutls priority string
    std::vector<uint16_t> curves;     // the client's groups; empty: defaults (an X25519 share)
    const char* suite;
    uint16_t share_group;             // the group of the hello the server accepted
    bool retry;
  };
  // A retry comes about when the client keeps its defaults, and so sends an X25519 share, while
  // the server allows P-256 only. Rows that set the client's group to the server's need no second
  // hello.
  const std::vector<Case> cases = {
      {"openssl x25519 aes128", true, {"-groups", "X25519", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, {},
       "TLS_AES_128_GCM_SHA256", engine::kGroupX25519, false},
      {"openssl p256 chacha", true, {"-groups", "P-256", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       {engine::kGroupSecp256r1}, "TLS_CHACHA20_POLY1305_SHA256", engine::kGroupSecp256r1, false},
      {"openssl retry to p256, aes256", true, {"-groups", "P-256", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, {},
       "TLS_AES_256_GCM_SHA384", engine::kGroupSecp256r1, true},
      {"gnutls x25519 aes256", false, {std::string(kGnutls13) + "+AES-256-GCM:+GROUP-X25519"}, {},
       "TLS_AES_256_GCM_SHA384", engine::kGroupX25519, false},
      {"gnutls retry to p256, chacha", false, {std::string(kGnutls13) + "+CHACHA20-POLY1305:+GROUP-SECP256R1"}, {},
       "TLS_CHACHA20_POLY1305_SHA256", engine::kGroupSecp256r1, true},
      {"gnutls p384 aes128", false, {std::string(kGnutls13) + "+AES-128-GCM:+GROUP-SECP384R1"},
       {engine::kGroupSecp384r1}, "TLS_AES_128_GCM_SHA256", engine::kGroupSecp384r1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the server the row asks for is started, and it is destroyed at the end of each pass.
    std::optional<test::OpensslServer> ossl;
    std::optional<test::GnutlsServer> gnutls;
    uint16_t port = 0;
    if (tc.openssl) {
      ossl.emplace(OpensslArgs(tc.server));
      port = ossl->port;
    } else {
      gnutls.emplace(GnutlsArgs(tc.server[0]));
      port = gnutls->port;
    }
    // Port 0 means the server did not come up.
    ASSERT_NE(port, 0);
    auto config = ClientConfig();
    config->curve_preferences = tc.curves;
    auto stream = Dial(port, config);
    ASSERT_TRUE(stream) << test::Str(stream.error());
    const std::string want = tc.openssl ? "gnip\n" : "ping\n";
    Error err = RunFor(ioc_, [](EngineStreamPtr s, std::string want) -> Task<Error> {
      if (Error e = co_await EchoLine(s, "ping\n", want)) co_return e;
      // Both directions move to new keys; the echo still works after it.
      if (Error e = co_await s->UpdateKeys(true)) co_return e;
      // New keys restart the record numbers at zero; the further echo checks that both sides go on
      // counting from there.
      if (Error e = co_await EchoLine(s, "ping\n", want)) co_return e;
      co_return co_await EchoLine(s, "ping\n", want);
    }(*stream, want));
    EXPECT_FALSE(err) << test::Str(err);
    ConnectionState st = (*stream)->State();
    EXPECT_EQ(st.cipher_suite, tc.suite);
    EXPECT_EQ(st.version, kVersionTLS13);
    ASSERT_FALSE(st.peer_certificates.empty());
    EXPECT_EQ(st.peer_certificates[0], leaf_.der);
    // After a retry this is the second hello, so its share is for the group the server asked for:
    // P-256 in the retry rows.
    engine::Bytes sent = (*stream)->SentClientHello();
    auto hello = engine::ParseClientHello(std::span(sent).subspan(4));
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->key_shares.size(), 1u);
    EXPECT_EQ(hello->key_shares[0].group, tc.share_group);
    // A cookie is optional in a retry request, so retry rows pass with or without one; in the
    // other rows a cookie must not be there.
    EXPECT_EQ(hello->Find(engine::ext::kCookie) != nullptr || tc.retry, tc.retry) << "a second hello carries only the asked-for share";
    (*stream)->Close();
  }
}

TEST_F(EngineClientTest, ResumesWithTicketsFromEitherServer) {
  FERROX_REQUIRE_PROGRAM("openssl");
  FERROX_REQUIRE_PROGRAM("gnutls-serv");
  test::OpensslServer ossl(OpensslArgs({}));
  test::GnutlsServer gnutls(GnutlsArgs("NORMAL:-VERS-ALL:+VERS-TLS1.3"));
  ASSERT_NE(ossl.port, 0);
  for (auto [port, want] : {std::pair<uint16_t, std::string>{ossl.port, "gnip\n"}, {gnutls.port, "ping\n"}}) {
    SCOPED_TRACE(port);
    // A new configuration and cache for each server, so a ticket from one cannot be tried on the
    // other.
    auto config = ClientConfig();
    config->client_session_cache = std::make_shared<ClientSessionCache>();
    // The first connection fills the cache and the second must use it, so the order of the two
    // matters.
    for (bool resumed : {false, true}) {
      auto stream = Dial(port, config);
      ASSERT_TRUE(stream);
      // TLS 1.3 tickets arrive after the handshake, so the client has to read something before it
      // closes; the echo takes care of that.
      Error err = RunFor(ioc_, EchoLine(*stream, "ping\n", want));
      EXPECT_FALSE(err) << test::Str(err);
      ConnectionState st = (*stream)->State();
      EXPECT_EQ(st.did_resume, resumed);
      // A resumed session still names the certificate it was first made with.
      ASSERT_FALSE(st.peer_certificates.empty());
      EXPECT_EQ(st.peer_certificates[0], leaf_.der);
      (*stream)->Close();
    }
  }
}

// The exporter gives what OpenSSL's gives on the same connection, for each hash.
TEST_F(EngineClientTest, ExporterMatchesOpenssl) {
  FERROX_REQUIRE_PROGRAM("openssl");
  // The two suites differ in their hash, SHA-256 and SHA-384, which the exporter derives with.
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}) {
    SCOPED_TRACE(suite);
    // (Not in -rev mode, whose connection summary leaves the keying material out.)
    test::OpensslServer ossl({"-cert", chain_file_, "-cert_chain", chain_file_, "-key", key_file_, "-tls1_3",
                              "-ciphersuites", suite, "-keymatexport", "EXPERIMENTAL-ferrox", "-keymatexportlen", "40"});
    ASSERT_NE(ossl.port, 0);
    auto stream = Dial(ossl.port, ClientConfig());
    ASSERT_TRUE(stream);
    Error err = RunFor(ioc_, [](EngineStreamPtr s) -> Task<Error> {
      if (Error e = co_await s->Handshake()) co_return e;
      // The server runs without -rev, so no reply is awaited.
      co_return (co_await s->Write("ping\n")).err;
    }(*stream));
    ASSERT_FALSE(err) << test::Str(err);
    // Label and length must equal the server's arguments. Forty bytes exceed one SHA-256 block of
    // 32, so that case needs a second expansion step, while a 48-byte SHA-384 block is cut short.
    auto ours = (*stream)->ExportKeyingMaterial("EXPERIMENTAL-ferrox", {}, 40);
    ASSERT_TRUE(ours);
    std::string hex;
    // Upper case without separators, to match the server's printed form.
    for (uint8_t b : *ours) hex += fmt::format("{:02X}", b);
    // The server prints this on its own schedule, so the test waits for the line.
    const std::string line = ossl.process.WaitForLine("    Keying material: ");
    EXPECT_EQ(line, "    Keying material: " + hex) << ossl.process.Output();
    (*stream)->Close();
  }
}

TEST_F(EngineClientTest, RefusesCertificatesTheConfigurationDoesNotTrust) {
  FERROX_REQUIRE_PROGRAM("openssl");
  test::OpensslServer server(OpensslArgs({}));
  ASSERT_NE(server.port, 0);
  test::TestCA stranger("stranger");
  struct Case {
    const char* name;
    ConfigPtr config;
    // The text the error must contain; null means the connection must succeed.
    const char* want;
  };
  auto wrong_name = ClientConfig("other.example");
  auto wrong_root = ClientConfig();
  wrong_root->root_cas = ca::CertPool::New();
  wrong_root->root_cas->AddCert(stranger.Root().cert);
  auto hook = ClientConfig();
  // Name and chain are valid here, so the refusal can come only from the hook.
  hook->verify_connection = [](const ConnectionState&) { return Error::New("pinned elsewhere"); };
  // Uses the wrong name on purpose: the same name fails in the first row, so success shows that
  // the check was skipped.
  auto skip = ClientConfig("other.example");
  skip->insecure_skip_verify = true;
  const std::vector<Case> cases = {
      {"wrong name", wrong_name, "not valid for other.example"},
      {"unknown root", wrong_root, "unknown authority"},
      {"hook refuses", hook, "pinned elsewhere"},
      {"skip-verify", skip, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto stream = Dial(server.port, tc.config);
    ASSERT_TRUE(stream);
    Error err = RunFor(ioc_, EchoLine(*stream, "ping\n", "gnip\n"));
    if (tc.want) {
      EXPECT_NE(err.Message().find(tc.want), std::string::npos) << test::Str(err);
      // A refused certificate must leave the handshake unfinished, not merely report an error
      // afterwards.
      EXPECT_FALSE((*stream)->HandshakeComplete());
    } else {
      EXPECT_FALSE(err) << test::Str(err);
    }
    (*stream)->Close();
  }
}

TEST_F(EngineClientTest, CertificateKindsAndClientCertificates) {
  FERROX_REQUIRE_PROGRAM("openssl");
  // Self-signed server keys of each signature family: the CertificateVerify is checked against
  // the key even when the chain check is skipped.
  for (std::string alg : {"rsa:2048", "ed25519", "ec -pkeyopt ec_paramgen_curve:P-384"}) {
    SCOPED_TRACE(alg);
    // Both files are overwritten on each pass, so the server has to be started after the new key
    // is made.
    std::string key = dir_.Path() + "/k.pem", cert = dir_.Path() + "/c.pem";
    auto made = test::Shell("openssl req -x509 -newkey " + alg + " -nodes -keyout " + key + " -out " + cert +
                            " -subj /CN=localhost -days 1 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    test::OpensslServer server({"-cert", cert, "-key", key, "-tls1_3", "-rev"});
    ASSERT_NE(server.port, 0);
    auto config = ClientConfig();
    // The certificate is self-signed and not under the test root, so the chain check would fail
    // before the signature became the point.
    config->insecure_skip_verify = true;
    auto stream = Dial(server.port, config);
    ASSERT_TRUE(stream);
    Error err = RunFor(ioc_, EchoLine(*stream, "ping\n", "gnip\n"));
    EXPECT_FALSE(err) << test::Str(err);
    (*stream)->Close();
  }
  // A server that requires a client certificate: ours is sent and verified; none fails.
  std::string root_file = dir_.Write("root.pem", ca_.Root().cert_pem);
  test::OpensslServer server(OpensslArgs({"-Verify", "2", "-verify_return_error", "-CAfile", root_file}));
  ASSERT_NE(server.port, 0);
  auto client_leaf = ca_.IssueLeaf({.dns_names = {}, .ip_addresses = {}, .common_name = "client"});
  for (bool with_cert : {true, false}) {
    SCOPED_TRACE(with_cert);
    auto config = ClientConfig();
    // The certificate comes from the same root the server was given as its CA file.
    if (with_cert) config->certificates = {ca_.KeyPairOf(client_leaf)};
    auto stream = Dial(server.port, config);
    ASSERT_TRUE(stream);
    Error err = RunFor(ioc_, EchoLine(*stream, "ping\n", "gnip\n"));
    if (with_cert) {
      EXPECT_FALSE(err) << test::Str(err);
    } else {
      // In TLS 1.3 the client finishes its side before the server has judged the certificate, so
      // the refusal arrives as an alert during the exchange.
      EXPECT_NE(err.Message().find("alert 116 (certificate required)"), std::string::npos) << test::Str(err);
    }
    (*stream)->Close();
  }
}

TEST_F(EngineClientTest, SixtyFourMebibytesByteExact) {
  FERROX_REQUIRE_PROGRAM("openssl");
  test::OpensslServer server(OpensslArgs({}));
  ASSERT_NE(server.port, 0);
  auto stream = Dial(server.port, ClientConfig());
  ASSERT_TRUE(stream);
  // s_server -rev answers each line reversed: random letters in lines of 64. (gnutls-serv's echo
  // stops at a zero byte and stalls on records that arrive together, so it cannot carry this.)
  constexpr size_t kLine = 64;
  // 64 << 20 is 67,108,864 bytes, or 1,048,576 lines of 64. The second argument is the same on
  // each run.
  auto payload = test::RandomPayload(64 << 20, 7);
  auto want = payload;
  for (size_t i = 0; i < payload.size(); ++i) {
    // Bytes 63, 127 and so on become newlines and the rest letters a to z, so no newline falls
    // inside a line.
    payload[i] = i % kLine == kLine - 1 ? std::byte('\n') : std::byte('a' + std::to_integer<int>(payload[i]) % 26);
  }
  for (size_t line = 0; line < payload.size(); line += kLine) {
    // Reverses the 63 letters and leaves the newline at the end, as the server does: letters 0 to
    // 62 of a line come back as 62 to 0.
    std::reverse_copy(payload.begin() + line, payload.begin() + line + kLine - 1, want.begin() + line);
    want[line + kLine - 1] = std::byte('\n');
  }
  std::vector<std::byte> back(payload.size());
  RunFor(ioc_, [](EngineStreamPtr s, const std::vector<std::byte>& out, std::vector<std::byte>& in) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto write = [&]() -> Task<void> { EXPECT_FALSE((co_await s->Write(out)).err); };
    auto read = [&]() -> Task<void> {
      auto r = co_await common::net::ReadFull(*s, in);
      EXPECT_FALSE(r.err) << r.err.Message();
    };
    // Writing and reading must overlap: the server answers while data is still coming in, and if
    // nobody read, the full buffers would stall both directions.
    co_await (write() && read());
  }(*stream, payload, back), std::chrono::seconds(300));
  // A plain truth check, so a mismatch does not try to print two 64 MiB buffers.
  EXPECT_TRUE(back == want);
  (*stream)->Close();
}

}  // namespace
}  // namespace ferrox::component::tls
