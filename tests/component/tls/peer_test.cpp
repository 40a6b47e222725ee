// Our client against independent TLS servers: trust from the system roots and from configured
// certificates, certificate pins, client certificates, both protocol versions.
#include <cstdlib>

#include <gtest/gtest.h>

#include "component/ca/config.hpp"
#include "component/ca/fingerprint.hpp"
#include "component/tls/session_cache.hpp"
#include "component/tls/stream.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls {
namespace {

using test::RunFor;

// Points the system roots at a file or directory for the test's lifetime.
class ScopedEnv {
 public:
  // Holds an environment variable at a new value until the object goes out of scope, then puts
  // back what was there. The environment belongs to the whole process, so a value left behind
  // would change which roots later tests see.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value has to be copied before setenv runs, because the pointer from getenv may refer
    // to storage that setenv changes or frees.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty old value and a missing variable are different states: the first is written back as
    // an empty string, the second is removed again.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// One test CA per test, with its certificates also written as PEM files because the servers take
// their material by path. The io_context drives the client's side of each connection and runs only
// inside RunFor.
class TlsPeerTest : public ::testing::Test {
 protected:
  TlsPeerTest() {
    leaf_ = ca_.IssueLeaf();
    // The chain file holds the leaf and the intermediate but not the root, so a client has to get
    // the root from somewhere else.
    chain_file_ = dir_.Write("chain.pem", ca_.ChainPem(leaf_));
    key_file_ = dir_.Write("key.pem", leaf_.key_pem);
    root_file_ = dir_.Write("root.pem", ca_.Root().cert_pem);
  }

  // Handshakes with the server on `port`, then sends "ping\n" and reads the echo when `echo`.
  Error Connect(uint16_t port, const ConfigPtr& config, bool echo = false, StreamPtr* out = nullptr) {
    // Dial, stream creation, handshake and echo failures come back through the same Error, which
    // tests as false on success. That is why a good connection is checked with EXPECT_FALSE.
    auto conn = test::DialLoopback(ioc_, port);
    if (!conn) return conn.error();
    auto stream = Stream::Client(*conn, config);
    if (!stream) return stream.error();
    // The stream is handed out before the handshake runs, so the caller can go on using it
    // whatever the handshake returns.
    if (out) *out = *stream;
    // The lambda captures nothing and takes the stream and the flag as parameters, which the
    // coroutine frame owns. Captures would live in the temporary lambda object instead.
    return RunFor(ioc_, [](StreamPtr s, bool echo) -> Task<Error> {
      if (Error e = co_await s->Handshake()) co_return e;
      if (!echo) co_return Error{};
      if (IoResult w = co_await s->Write("ping\n"); w.err) co_return w.err;
      std::string got;
      std::array<std::byte, 64> buf;
      while (got.find('\n') == std::string::npos) {
        IoResult r = co_await s->Read(buf);
        // One read may bring just part of the line, so the loop gathers bytes until the newline.
        // The bytes are added before the error is looked at, so data that arrives together with an
        // error is not lost from the buffer.
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) co_return r.err;
      }
      co_return got == "ping\n" ? Error{} : Error::Format("echo mismatch: {}", got);
    }(*stream, echo));
  }

  // Sets the server name to localhost only when the caller brings no TLSConfig; a caller's own
  // config is used with the name it carries. If building the config fails, the test failure is
  // recorded and null is returned.
  ConfigPtr ClientConfig(ca::Option option = {}) {
    if (!option.TLSConfig) {
      option.TLSConfig = std::make_shared<Config>();
      option.TLSConfig->server_name = "localhost";
    }
    auto config = ca::GetTLSConfig(option);
    EXPECT_TRUE(config.has_value()) << test::Str(config.error());
    return config ? *config : nullptr;
  }

  // The same file is given twice: openssl reads just the first certificate, the leaf, for -cert,
  // and takes the intermediate from -cert_chain.
  std::vector<std::string> OpensslArgs() { return {"-cert", chain_file_, "-cert_chain", chain_file_, "-key", key_file_}; }

  asio::io_context ioc_;
  test::TestCA ca_;
  test::IssuedCert leaf_;
  test::TempDir dir_;
  std::string chain_file_, key_file_, root_file_;
};

// The same server is tried three times while only the client's roots change: none, a root file,
// then a root directory. Each block sets the variables first, resets the certificates next and
// builds the client config last, so that the config is made from the new roots.
TEST_F(TlsPeerTest, SystemRootsFromTheEnvironment) {
  test::OpensslServer server(OpensslArgs());
  ASSERT_NE(server.port, 0);
  {
    // Without the test CA among the system roots the server is not trusted.
    ScopedEnv file("SSL_CERT_FILE", dir_.Write("empty.pem", ""));
    // Both variables are set in each block, since the one left alone could still lead to the
    // machine's own roots.
    ScopedEnv certdir("SSL_CERT_DIR", dir_.Path() + "/none");
    ca::ResetCertificate();
    Error e = Connect(server.port, ClientConfig());
    EXPECT_NE(e.Message().find("unknown authority"), std::string::npos) << test::Str(e);
  }
  {
    ScopedEnv file("SSL_CERT_FILE", root_file_);
    ScopedEnv certdir("SSL_CERT_DIR", dir_.Path() + "/none");
    ca::ResetCertificate();
    EXPECT_FALSE(Connect(server.port, ClientConfig()));
  }
  {
    test::TempDir certs;
    certs.Write("test-root.pem", ca_.Root().cert_pem);
    ScopedEnv file("SSL_CERT_FILE", dir_.Path() + "/none.pem");
    // The directory variable holds a colon-separated list. Its first entry does not exist and the
    // root lies in the second, so the connection succeeds only if the search goes on past a
    // missing directory.
    ScopedEnv certdir("SSL_CERT_DIR", dir_.Path() + "/none:" + certs.Path());
    ca::ResetCertificate();
    EXPECT_FALSE(Connect(server.port, ClientConfig()));
  }
  // Runs after the blocks have restored both variables, so the next use starts from the process's
  // own environment.
  ca::ResetCertificate();
}

TEST_F(TlsPeerTest, CustomCertificateAddedToTheTrustedPool) {
  ScopedEnv file("SSL_CERT_FILE", dir_.Write("empty.pem", ""));
  ScopedEnv certdir("SSL_CERT_DIR", dir_.Path() + "/none");
  test::GnutlsServer server({"--x509certfile", chain_file_, "--x509keyfile", key_file_});
  ca::ResetCertificate();
  // With no system roots this connection has to fail, which proves that the later success comes
  // from the added certificate and not from the machine.
  EXPECT_TRUE(Connect(server.port, ClientConfig(), true));
  ASSERT_FALSE(ca::AddCertificate(ca_.Root().cert_pem));
  EXPECT_FALSE(Connect(server.port, ClientConfig(), true));
  // The host name still counts.
  auto other = std::make_shared<Config>();
  // The root is still in the pool here, so the chain is good and the name is the one thing left to
  // refuse.
  other->server_name = "other.example";
  Error e = Connect(server.port, ClientConfig({.TLSConfig = other}), true);
  EXPECT_NE(e.Message().find("not valid for other.example"), std::string::npos) << test::Str(e);
  ca::ResetCertificate();
}

// A pin on the leaf accepts that certificate under any name. A pin on the intermediate makes it
// the anchor, and the host name is then checked even with skip-verify. A pin that matches nothing
// in the sent chain fails, and skip-verify does not soften that.
TEST_F(TlsPeerTest, Pins) {
  ScopedEnv file("SSL_CERT_FILE", dir_.Write("empty.pem", ""));
  ScopedEnv certdir("SSL_CERT_DIR", dir_.Path() + "/none");
  // The system roots are empty for the whole test, so a case that succeeds owes it to the pin.
  ca::ResetCertificate();
  test::OpensslServer server(OpensslArgs());
  ASSERT_NE(server.port, 0);
  struct Case {
    const char* name;
    std::string pin;
    std::string server_name;
    bool skip_verify;
    const char* want;  // substring of the error; null: success
  };
  // Fingerprints are taken over the DER bytes of the certificate, not its PEM text.
  const std::string leaf_pin = ca::CalculateFingerprint(leaf_.der);
  const std::string inter_pin = ca::CalculateFingerprint(ca_.Intermediate().der);
  const std::string root_pin = ca::CalculateFingerprint(ca_.Root().der);
  test::TestCA other("other");
  const std::string stranger_pin = ca::CalculateFingerprint(other.Root().der);
  const std::vector<Case> cases = {
      {"leaf pin, any name", leaf_pin, "elsewhere.example", false, nullptr},
      {"leaf pin with skip-verify", leaf_pin, "localhost", true, nullptr},
      {"intermediate pin", inter_pin, "localhost", false, nullptr},
      {"intermediate pin, wrong name", inter_pin, "elsewhere.example", false, "not valid for elsewhere.example"},
      {"intermediate pin with skip-verify, wrong name", inter_pin, "elsewhere.example", true,
       "not valid for elsewhere.example"},
      // The server sends leaf and intermediate; a root it does not send cannot match.
      {"root pin not in the sent chain", root_pin, "localhost", false, "certificate fingerprints do not match"},
      {"foreign pin", stranger_pin, "localhost", false, "certificate fingerprints do not match"},
      {"foreign pin with skip-verify", stranger_pin, "localhost", true, "certificate fingerprints do not match"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own Config, so a name or skip-verify flag cannot carry over from the case
    // before.
    auto base = std::make_shared<Config>();
    base->server_name = tc.server_name;
    base->insecure_skip_verify = tc.skip_verify;
    Error e = Connect(server.port, ClientConfig({.TLSConfig = base, .Fingerprint = tc.pin}));
    if (tc.want) EXPECT_NE(e.Message().find(tc.want), std::string::npos) << test::Str(e);
    else EXPECT_FALSE(e) << test::Str(e);
  }
}

TEST_F(TlsPeerTest, PinOnRootSentByTheServer) {
  // A server that sends its root too: a pin on the root anchors the chain.
  std::string full = dir_.Write("full.pem", ca_.ChainPem(leaf_) + ca_.Root().cert_pem);
  test::GnutlsServer server({"--x509certfile", full, "--x509keyfile", key_file_});
  auto base = std::make_shared<Config>();
  base->server_name = "localhost";
  EXPECT_FALSE(Connect(server.port, ClientConfig({.TLSConfig = base, .Fingerprint = ca::CalculateFingerprint(ca_.Root().der)}), true));
  auto wrong = std::make_shared<Config>();
  wrong->server_name = "elsewhere.example";
  // The pinned root anchors the chain but does not replace the name check, just as with a pinned
  // intermediate.
  Error e = Connect(server.port, ClientConfig({.TLSConfig = wrong, .Fingerprint = ca::CalculateFingerprint(ca_.Root().der)}), true);
  EXPECT_NE(e.Message().find("not valid for elsewhere.example"), std::string::npos) << test::Str(e);
}

TEST_F(TlsPeerTest, ClientCertificatesOfferedAndRequired) {
  // The client's certificate carries a common name and no DNS names or addresses; the server
  // judges it by its chain.
  auto client_leaf = ca_.IssueLeaf({.dns_names = {}, .ip_addresses = {}, .common_name = "client"});
  ca::Option with_cert{.Certificate = ca_.ChainPem(client_leaf), .PrivateKey = client_leaf.key_pem};
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto args = OpensslArgs();
    // -Verify demands a client certificate, and -verify_return_error turns a failed check into a
    // failed handshake instead of a logged one. The depth of 2 covers leaf 0, intermediate 1 and
    // root 2.
    args.insert(args.end(), {version, "-Verify", "2", "-verify_return_error", "-CAfile", root_file_});
    test::OpensslServer server(args);
    ASSERT_NE(server.port, 0);
    // Takes the option by value and gives the finished config its own root pool, so the server is
    // trusted without touching the system roots and a failure can be put down to the client
    // certificate.
    auto trusting = [&](ca::Option o) {
      o.TLSConfig = std::make_shared<Config>();
      o.TLSConfig->server_name = "localhost";
      auto config = ClientConfig(o);
      config->root_cas = ca::CertPool::New();
      config->root_cas->AddCert(ca_.Root().cert);
      return config;
    };
    EXPECT_FALSE(Connect(server.port, trusting(with_cert)));
    // Without a certificate the server refuses: during the handshake (1.2) or right after it (1.3).
    StreamPtr s;
    Error e = Connect(server.port, trusting({}), false, &s);
    // In TLS 1.3 the client completes its handshake before the server has judged the client's
    // answer, so the refusal shows up as an alert on the first read.
    if (!e) {
      e = RunFor(ioc_, [](StreamPtr s) -> Task<Error> {
        std::array<std::byte, 16> buf;
        co_return (co_await s->Read(buf)).err;
      }(s));
    }
    EXPECT_TRUE(e);
    EXPECT_NE(e.Message().find("alert"), std::string::npos) << test::Str(e);
  }
}

TEST_F(TlsPeerTest, VersionsAgainstGnutls) {
  auto roots = ca::CertPool::New();
  roots->AddCert(ca_.Root().cert);
  // Each priority string removes every protocol version and adds one back, so the server can speak
  // only the version being tested.
  for (auto [priority, want] : {std::pair{"NORMAL:-VERS-ALL:+VERS-TLS1.2", kVersionTLS12},
                                std::pair{"NORMAL:-VERS-ALL:+VERS-TLS1.3", kVersionTLS13}}) {
    SCOPED_TRACE(priority);
    test::GnutlsServer server({"--x509certfile", chain_file_, "--x509keyfile", key_file_,
                               std::string("--priority=") + priority});
    auto config = std::make_shared<Config>();
    config->server_name = "localhost";
    config->root_cas = roots;
    // The cache sits in the config that both connections share, which lets the second resume the
    // first. A new one per version keeps a TLS 1.2 session from being offered to the TLS 1.3
    // server.
    config->client_session_cache = std::make_shared<ClientSessionCache>();
    StreamPtr s;
    // The echo matters for the resumption below: TLS 1.3 tickets arrive after the handshake, so
    // the client has to read from the stream to receive one.
    ASSERT_FALSE(Connect(server.port, config, true, &s));
    EXPECT_EQ(s->State().version, want);
    s->Close();
    ASSERT_FALSE(Connect(server.port, config, true, &s));
    EXPECT_TRUE(s->State().did_resume);
    s->Close();
  }
}

}  // namespace
}  // namespace ferrox::component::tls
