// The listeners' TLS start-up with an ECH key: the keys are installed next to the certificate, a
// key that does not load stops the start-up, and the accepted connection's TLS server opens an
// ECH client's inner hello. Every TLS-serving entry hands its TLS keys to the server it starts.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/deadline/pipe.hpp"
#include "component/tls/engine/hpke.hpp"
#include "component/tls/reality.hpp"
#include "component/tls/stream.hpp"
#include "common/yaml/value.hpp"
#include "listener/fixture.hpp"
#include "listener/proxy_server.hpp"
#include "listener/quic_tls.hpp"
#include "listener/registry.hpp"
#include "support/co_run.hpp"
#include "support/ech_config.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::listener {
namespace {

namespace tls = component::tls;

// BuildServerTls has three outcomes here: an error, success holding a null config, or success
// holding a config with the ECH keys. The first two end their case early; the last goes on to a
// real handshake over an in-memory pipe.
TEST(ListenerEch, KeysLoadWithTheCertificateAndServeTheInnerName) {
  test::TestCA ca;
  // The leaf covers both names, so the certificate would match whichever hello the server
  // answered. The checks on ech_accepted and server_name at the end tell the two apart.
  auto leaf = ca.IssueLeaf({.dns_names = {"inner.example", "outer.example"}, .ip_addresses = {}});
  // One key pair serves both ends: the public half goes into the configuration the client gets,
  // the private half with that same configuration into the PEM the server loads.
  auto key = *tls::engine::hpke::GenerateKeyPair();
  const auto config = test::EchConfigBytes(5, key.public_key, {{1, 1}}, "outer.example");

  config::AuthServer settings;
  settings.Certificate = ca.ChainPem(leaf);
  settings.PrivateKey = leaf.key_pem;

  struct Case {
    const char* name;
    std::string ech_key;
    bool with_certificate;
    std::string error_prefix;  // empty: starts
  } cases[] = {
      {"inline keys", test::EchKeysPem(key.private_key, config), true, ""},
      {"keys that do not load", "-----BEGIN ECH KEYS-----\nAAE=\n-----END ECH KEYS-----\n", true,
       "parse ECH keys failed, maybe format error:"},
      {"keys without a certificate are ignored", "not read", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::AuthServer s = settings;
    // Clearing both fields leaves no certificate while EchKey still holds text that is no key, so
    // a successful build shows that the key was not parsed.
    if (!tc.with_certificate) s.Certificate = s.PrivateKey = "";
    s.EchKey = tc.ech_key;
    auto built = BuildServerTls(s);
    if (!tc.error_prefix.empty()) {
      ASSERT_FALSE(built);
      EXPECT_TRUE(built.error().Message().starts_with(tc.error_prefix)) << built.error().Message();
      continue;
    }
    ASSERT_TRUE(built) << built.error().Message();
    // Success with a null config means no TLS at all, and the steps below dereference the config,
    // so the case has to end here.
    if (!tc.with_certificate) {
      EXPECT_EQ(*built, nullptr);
      continue;
    }
    ASSERT_TRUE((*built)->encrypted_client_hello_keys);
    // The pipe below holds no bytes: a ticket nobody reads would block the server's handshake.
    (*built)->session_tickets_disabled = true;

    // The listener's server stream against a client given the published configuration.
    ferrox::testing::CoRunner run;
    auto [a, b] = common::net::deadline::Pipe(run.executor());
    auto client_config = std::make_shared<tls::Config>();
    client_config->server_name = "inner.example";
    // The pool holds just the test CA, so the client's handshake succeeds only if the leaf chains
    // to it and matches the name.
    client_config->root_cas = component::ca::CertPool::New();
    client_config->root_cas->AddCert(ca.Root().cert);
    client_config->encrypted_client_hello_config_list = test::EchConfigListOf({config});
    auto client = tls::Stream::Client(a, client_config);
    ASSERT_TRUE(client) << client.error().Message();
    tls::ConnectionState server_state;
    Error client_err;
    // The pointers are by-value parameters, which the coroutine frame keeps alive. The two results
    // leave through references to locals of the test, which are read only after Run returns.
    run.Run([](tls::StreamPtr c, common::net::ConnPtr server_conn, tls::ConfigPtr server_config, tls::ConnectionState& st,
               Error& cerr) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto server_side = [&]() -> Task<void> {
        auto s = co_await tls::ServerStream(server_conn, server_config);
        // Handshake returns an error that is true on failure. Leaving here keeps st untouched, so
        // a server-side failure shows in the checks on server_state.
        if (!s || co_await (*s)->Handshake()) co_return;
        st = (*s)->State();
        (*s)->Close();
      };
      auto client_side = [&]() -> Task<void> { cerr = co_await c->Handshake(); };
      // Both sides must run at once: the pipe stores nothing, so either handshake run alone would
      // wait forever for its peer. && finishes when both have, and failures come back as values,
      // so neither side cancels the other by throwing.
      co_await (server_side() && client_side());
    }(*client, b, *built, server_state, client_err));
    EXPECT_FALSE(client_err) << client_err.Message();
    EXPECT_TRUE((*client)->State().ech_accepted);
    EXPECT_TRUE(server_state.ech_accepted);
    // The outer hello names outer.example, so seeing inner.example here means the server went on
    // with the decrypted inner hello.
    EXPECT_EQ(server_state.server_name, "inner.example");
    (*client)->Close();
  }
}

// A listener with ECH keys still serves clients that stop at TLS 1.2 (without ECH), and serves
// TLS 1.3 clients that send no ECH as before.
TEST(ListenerEch, OlderClientsAreServedBesideEch) {
  FERROX_REQUIRE_PROGRAM("openssl");
  testing::OpenLan lan;
  test::TestCA ca;
  test::TempDir dir;
  auto leaf = ca.IssueLeaf({.dns_names = {"inner.example"}, .ip_addresses = {}});
  const std::string root = dir.Write("root.pem", ca.Root().cert_pem);
  auto key = *tls::engine::hpke::GenerateKeyPair();
  const auto ech = test::EchConfigBytes(5, key.public_key, {{1, 1}}, "outer.example");
  // Puts a PEM on one line as a double-quoted YAML string: a line break becomes backslash and n,
  // which the parser turns back. Quotes and backslashes are not escaped, so the text must contain
  // neither.
  auto quoted = [](std::string text) {
    std::string out = "\"";
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  // The port is picked beforehand because the openssl command line needs the number too.
  const uint16_t port = test::FreePort();
  auto parsed = ParseListener(*common::yaml::Parse(fmt::format(
      "{{name: in, type: http, listen: 127.0.0.1, port: {}, certificate: {}, private-key: {}, ech-key: {}}}", port,
      quoted(ca.ChainPem(leaf)), quoted(leaf.key_pem), quoted(test::EchKeysPem(key.private_key, ech)))));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Listen returns an error, so false means the listener started.
  ASSERT_FALSE((*parsed)->Listen(std::make_shared<testing::RecordingTunnel>()));
  for (std::string version : {"1_2", "1_3"}) {
    SCOPED_TRACE(version);
    // The echo ends s_client's input so that it exits after the handshake, timeout bounds a hang,
    // and 2>&1 puts its diagnostics into the output searched below.
    auto r = test::Shell(fmt::format(
        "echo | timeout 10 openssl s_client -tls{} -connect 127.0.0.1:{} -servername inner.example -CAfile {} 2>&1",
        version, port, root));
    // Turns the flag's spelling into the one openssl prints: "1_2" gives "TLSv" + "1" + "." + "2",
    // so "TLSv1.2".
    const std::string protocol = "TLSv" + std::string(1, version[0]) + "." + version[2];
    EXPECT_NE(r.out.find("New, " + protocol + ", Cipher is "), std::string::npos) << r.out;
    // By default s_client carries on after a failed certificate check, so the line with the
    // protocol alone would not show that the chain verified.
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
  }
  (*parsed)->Close();
}

// The same settings for an inbound served over QUIC: the ECH keys reach the QUIC server, and client
// certificates are asked for as on TCP, with ECH too.
TEST(ListenerEch, QuicServerTlsTakesTheKeysAndClientCertificates) {
  test::TestCA ca;
  auto leaf = ca.IssueLeaf({.dns_names = {"inner.example"}, .ip_addresses = {}});
  auto key = *tls::engine::hpke::GenerateKeyPair();
  const auto config = test::EchConfigBytes(5, key.public_key, {{1, 1}}, "outer.example");
  struct Case {
    const char* name;
    bool ech;
    std::string client_auth;
  } cases[] = {
      {"ech keys", true, ""},
      {"client certificates required", false, "require-any"},
      {"both", true, "require-any"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::AuthServer s;
    s.Certificate = ca.ChainPem(leaf);
    s.PrivateKey = leaf.key_pem;
    s.ClientAuthType = tc.client_auth;
    if (tc.ech) s.EchKey = test::EchKeysPem(key.private_key, config);
    auto built = BuildServerTls(s);
    ASSERT_TRUE(built) << built.error().Message();
    transport::quic::ServerOptions q;
    // The certificate and key go in as PEM, while the ECH keys and the client-certificate rule
    // come from the TLS config built above.
    auto applied = ApplyQuicServerTls(s.Certificate, s.PrivateKey, *built, q);
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_FALSE(q.cert_chain_pem.empty());
    EXPECT_FALSE(q.key_pem.empty());
    EXPECT_EQ(bool(q.ech_keys), tc.ech);
    // Client-certificate checks depend on client_auth alone; the "both" case shows that ECH keys
    // and client checks do not displace each other.
    EXPECT_EQ(bool(q.verify_client), !tc.client_auth.empty());
    EXPECT_EQ(q.require_client_cert, !tc.client_auth.empty());
  }
}

// A broken ECH key or client-certificate list under any TLS-serving entry stops its start-up with
// that key's own error: the entry's keys reach the server's TLS settings.
TEST(ListenerEch, EveryEntryHandsItsTlsKeysToItsServer) {
  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  auto quoted = [](std::string text) {
    std::string out = "\"";
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  // A valid pair goes into every entry, so the broken key beside it is the one thing that should
  // stop the start-up.
  const std::string pair =
      fmt::format("certificate: {}, private-key: {}", quoted(ca.ChainPem(leaf)), quoted(leaf.key_pem));
  const std::string entries[] = {
      "type: http",
      "type: socks",
      "type: mixed",
      "type: vmess, users: [{uuid: 5a3c9e1e-0b7d-4f55-9a6c-2f1d8e4b7a10}]",
      "type: vless, users: [{uuid: 5a3c9e1e-0b7d-4f55-9a6c-2f1d8e4b7a10}]",
      "type: trojan, users: [{password: p}]",
      "type: anytls, users: {u: p}",
      "type: tuic, users: {5a3c9e1e-0b7d-4f55-9a6c-2f1d8e4b7a10: p}",
      "type: hysteria2, users: {u: p}",
      "type: trusttunnel, users: [{username: u, password: p}]",
  };
  struct Broken {
    std::string keys;
    std::string error;  // the start of the error
  } broken[] = {
      {"ech-key: 'not keys'", "parse ECH keys failed"},
      {"client-auth-type: require-and-verify, client-auth-cert: 'not a certificate'", "parse certificate failed"},
  };
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  for (const auto& entry : entries) {
    for (const auto& b : broken) {
      const std::string yaml = fmt::format("{{name: in, listen: 127.0.0.1, port: 0, {}, {}, {}}}", entry, pair, b.keys);
      SCOPED_TRACE(entry + ", " + b.keys);
      auto parsed = ParseListener(*common::yaml::Parse(yaml));
      // Parsing has to succeed even with the broken key: the error is expected from Listen, not
      // from reading the entry.
      ASSERT_TRUE(parsed) << parsed.error().Message();
      // The result is kept and the listener closed before the assertion, which would otherwise
      // leave the test with a wrongly started listener still open.
      Error started = (*parsed)->Listen(tunnel);
      (*parsed)->Close();
      ASSERT_TRUE(started);
      // Comparing the start of the message tells the expected failure from an unrelated one, such
      // as a failed bind.
      EXPECT_TRUE(started.Message().starts_with(b.error)) << started.Message();
    }
  }
}

}  // namespace
}  // namespace ferrox::listener
