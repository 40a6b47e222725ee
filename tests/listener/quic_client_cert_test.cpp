// The certificates of the QUIC-carried protocols, our adapters against our servers: a server that
// requires a client certificate signed by its CA serves the client that offers it and refuses one
// that offers none or a stranger's, on the GnuTLS road and with "ech-key" on our own TLS engine
// alike; and a server whose certificate files change presents the new pair to new connections.
#include <gtest/gtest.h>

#include "adapter/outbound/hysteria2.hpp"
#include "adapter/outbound/tuic.hpp"
#include "common/convert/base64.hpp"
#include "component/tls/engine/hpke.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/hysteria2.hpp"
#include "listener/inbound/tuic.hpp"
#include "listener/protocol_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/ech_config.hpp"
#include "common/net/udp_conn.hpp"
#include "constant/path.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::quic_client_cert_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;

// Two tests run servers on loopback. The first builds one Keys set, then makes a server and an
// adapter for each mix of protocol, ECH setting and client certificate, dials a local echo through
// them and searches the echoed text or the error for the expected outcome. RequireClientCert fills
// the server's record and Offer the client's option from the same Keys, so both ends agree on the
// CA and the ECH config. The second test uses no adapter: PresentedLeaf opens a bare QUIC
// connection and returns the certificate it was shown, before and after the files are rewritten.
constexpr std::string_view kUser = "5a3c9e1e-0b7d-4f55-9a6c-2f1d8e4b7a10";
constexpr std::string_view kPassword = "s3cret";

// What a server takes and a client offers, shared by both protocols.
struct Keys {
  // Members are initialized in the order they are declared, and later ones use earlier ones:
  // `client` needs `certs`, `stranger` needs `stranger_ca`, and `ech_config` needs `ech`. Keep
  // that order.
  ServerCerts certs;
  test::IssuedCert client = certs.ca.IssueLeaf({.common_name = "client"});
  test::TestCA stranger_ca{"stranger"};
  // It has the same common name as `client`, so what sets it apart in the test is the CA that
  // signed it.
  test::IssuedCert stranger = stranger_ca.IssueLeaf({.common_name = "client"});
  component::tls::engine::hpke::KeyPair ech = *component::tls::engine::hpke::GenerateKeyPair();
  std::vector<uint8_t> ech_config = test::EchConfigBytes(9, ech.public_key, {{1, 1}}, "public.example");
};

// A template because each protocol has its own record type; TlsOf reaches the TLS settings in
// either. Port 0 lets the system choose a free port, which the callers read back from the started
// listener.
template <typename Record>
void RequireClientCert(const Keys& k, bool ech, Record& r) {
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  config::TlsKeys& tls = TlsOf(r);
  tls.Certificate = k.certs.CertPem();
  tls.PrivateKey = k.certs.KeyPem();
  tls.ClientAuthType = "require-and-verify";
  tls.ClientAuthCert = k.certs.ca.Root().cert_pem;
  // The server gets the private key with the config, while Offer gives the client the config
  // alone, which carries the public key.
  if (ech) tls.EchKey = test::EchKeysPem(k.ech.private_key, k.ech_config);
}

// `cert` and `ca` go together: both null to offer nothing, or both set, since `ca` is dereferenced
// whenever `cert` is present. `ca` must be the issuer of `cert`, because it supplies the chain.
template <typename Option>
void Offer(const Keys& k, bool ech, const test::IssuedCert* cert, const test::TestCA* ca, Option& o) {
  o.Server = "127.0.0.1";
  o.SNI = "localhost";
  // The client is not given the server's CA, so it skips that check; the test is about the
  // opposite direction.
  o.Cert.SkipCertVerify = true;
  if (cert) {
    o.Cert.Certificate = ca->ChainPem(*cert);
    o.Cert.PrivateKey = cert->key_pem;
  }
  if (ech) {
    // The server holds a single config, but the client option expects a list in base64 text, so
    // the config is wrapped and then encoded.
    const auto list = test::EchConfigListOf({k.ech_config});
    o.ECHOpts.Enable = true;
    o.ECHOpts.Config = common::convert::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(list.data()), list.size()), common::convert::Base64Alphabet::kStd);
  }
}

// A running server and an adapter for it, both of one protocol.
struct Pair {
  // Hides the listener's type, so that one struct serves both protocols.
  std::function<void()> close;
  constant::ProxyAdapterPtr proxy;
};

// The server has to start first, because its port is known only then. If it fails to start, the
// result is an empty Pair, whose null proxy stops the test at its ASSERT_TRUE.
Pair Hysteria2Pair(const Keys& k, bool ech, const test::IssuedCert* cert, const test::TestCA* ca) {
  config::Hysteria2Server r;
  RequireClientCert(k, ech, r);
  r.Users = {{"alice", std::string(kPassword)}};
  auto l = inbound::hysteria2::Listener::New(DirectTunnel(), {}, r);
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return {};
  adapter::outbound::Hysteria2Option o;
  o.Name = "hy2";
  o.Port = (*l)->AddrList().at(0).Port();
  o.Password = std::string(kPassword);
  Offer(k, ech, cert, ca, o);
  // The lambda keeps its own copy of the listener pointer, so the caller can close the server
  // after this function has returned.
  return {[l = *l] { l->Close(); }, test::Made(adapter::outbound::NewHysteria2(o))};
}

// Has the same signature as Hysteria2Pair so that the test's table can hold either. The UUID and
// password must match the user in the server's record, or a failure would not be about
// certificates.
Pair TuicPair(const Keys& k, bool ech, const test::IssuedCert* cert, const test::TestCA* ca) {
  config::TuicServer r;
  RequireClientCert(k, ech, r);
  r.Users = {{std::string(kUser), std::string(kPassword)}};
  r.AuthenticationTimeout = 10000;
  auto l = inbound::tuic::Listener::New(DirectTunnel(), {}, r);
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return {};
  adapter::outbound::TuicOption o;
  o.Name = "tuic";
  o.Port = (*l)->AddrList().at(0).Port();
  o.UUID = std::string(kUser);
  o.Password = std::string(kPassword);
  Offer(k, ech, cert, ca, o);
  return {[l = *l] { l->Close(); }, test::Made(adapter::outbound::NewTuic(o))};
}

TEST(QuicClientCertificates, RequiredCertificateOnBothTlsRoads) {
  Keys k;
  // The refusals are matched by the hex code in the error text: 256 + 116 = 372 is 0x174, and 256
  // + 42 = 298 is 0x12a.
  struct Case {
    const char* name;
    const test::IssuedCert* cert;
    const test::TestCA* ca;
    std::string outcome;  // the echo, or a part of the error the exchange fails with
  } cases[] = {
      {"signed by the server's CA", &k.client, &k.certs.ca, "certificate echo"},
      // QUIC carries a TLS alert as crypto error 0x100 + the alert: certificate_required (116)
      // and bad_certificate (42).
      {"none offered", nullptr, nullptr, "0x174"},
      {"a stranger's", &k.stranger, &k.stranger_ca, "0x12a"},
  };
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  struct Protocol {
    const char* name;
    Pair (*make)(const Keys&, bool, const test::IssuedCert*, const test::TestCA*);
  } protocols[] = {{"hysteria2", Hysteria2Pair}, {"tuic", TuicPair}};
  for (const auto& p : protocols) {
    for (const bool ech : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}{}", p.name, c.name, ech ? " with ECH" : ""));
        // Every combination gets a fresh server and adapter, so no connection or TLS state carries
        // over from the case before.
        Pair pair = p.make(k, ech, c.cert, c.ca);
        ASSERT_TRUE(pair.proxy);
        auto conn = run.Run(test::Dial(pair.proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))),
                            std::chrono::seconds(60));
        // In TLS 1.3, which QUIC uses, a client can finish its handshake before the server has
        // judged its certificate. A refusal may therefore appear in the dial or only in the
        // exchange, and both texts are checked the same way.
        std::string got = conn ? run.Run(test::EchoOnce(*conn, "certificate echo"), std::chrono::seconds(30))
                               : conn.error().Message();
        EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
        if (conn) (*conn)->Close();
        pair.proxy->Close();
        pair.close();
      }
    }
  }
}

// The leaf certificate the server at `port` presents to a new connection.
Task<std::string> PresentedLeaf(uint16_t port) {
  auto sock = common::net::UdpConn::Listen(co_await asio::this_coro::executor,
                                           asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // An empty string equals no certificate, so a failed attempt counts as a mismatch for the
  // caller.
  if (!sock) co_return "";
  // Shared with the callback, which keeps the string alive for as long as the callback itself
  // exists.
  auto leaf = std::make_shared<std::string>();
  transport::quic::ClientOptions o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  // Notes the first certificate of the chain, which in TLS is the server's own, and accepts it
  // whatever it is: the caller compares the bytes itself.
  o.verify = [leaf](std::span<const std::span<const std::byte>> chain, const std::string&) {
    if (!chain.empty()) leaf->assign(reinterpret_cast<const char*>(chain[0].data()), chain[0].size());
    return Error{};
  };
  auto c = co_await transport::quic::Dial(
      *sock, common::net::Addr::Udp(common::net::AddrPort{*common::net::IPAddr::Parse("127.0.0.1"), port}), o);
  if (c) (*c)->Close();
  co_return *leaf;
}

// Swaps the process-wide home directory and puts the old one back on destruction. Copying is
// disabled because a second copy would restore it twice.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& dir) : old_(constant::path().HomeDir()) { constant::path().SetHomeDir(dir); }
  ~ScopedHome() { constant::path().SetHomeDir(old_); }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::string old_;
};

TEST(QuicServerCertificates, ReloadedWhenTheirFilesChange) {
  test::TestCA ca;
  const test::IssuedCert first = ca.IssueLeaf();
  const test::IssuedCert second = ca.IssueLeaf();
  test::TempDir home;
  // Declared after `home`, so it is destroyed first and the old directory is restored before the
  // temporary one goes.
  ScopedHome scoped(home.Path());
  const std::string cert = home.Write("cert.pem", ca.ChainPem(first));
  const std::string key = home.Write("key.pem", first.key_pem);
  config::TuicServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Users = {{std::string(kUser), std::string(kPassword)}};
  // Here the record names files, unlike the first test, which passes the PEM text itself; only
  // files can change under a running server.
  r.Certificate = cert;
  r.PrivateKey = key;
  auto l = inbound::tuic::Listener::New(DirectTunnel(), {}, r);
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList().at(0).Port();
  const auto text = [](const component::ca::DerBytes& der) { return std::string(der.begin(), der.end()); };
  CoRunner run;
  EXPECT_EQ(run.Run(PresentedLeaf(port)), text(first.der));
  // The two files are replaced one after the other, so for a moment the certificate and key on
  // disk do not belong together.
  home.Write("cert.pem", ca.ChainPem(second));
  home.Write("key.pem", second.key_pem);
  // The watcher reports once the files have settled: new connections until one shows the change.
  const bool changed = run.Run([](uint16_t port, std::string want) -> Task<bool> {
    // Up to 100 tries with 100 ms between them give the reload at least ten seconds, and the outer
    // limit is 60. An old leaf or a failed dial just leads to the next try.
    for (int i = 0; i < 100; ++i) {
      if (co_await PresentedLeaf(port) == want) co_return true;
      co_await ferrox::testing::Sleep(std::chrono::milliseconds(100));
    }
    co_return false;
  }(port, text(second.der)), std::chrono::seconds(60));
  EXPECT_TRUE(changed);
  (*l)->Close();
}

}  // namespace
}  // namespace ferrox::listener::quic_client_cert_test
