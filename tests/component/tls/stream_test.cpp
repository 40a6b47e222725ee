/*
 * Runs a client and a server stream against each other over a loopback connection, both in one
 * thread of control on a single io_context. The fixture holds a test CA and two configs; a test
 * adjusts the configs, builds a stream pair from them, then drives both ends at once, since
 * neither handshake can finish without the other. Outcomes come back as Error values and as the
 * connection state of each side. Tests that skip the explicit handshake leave it to the first read
 * or write.
 */
#include "component/tls/stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "component/tls/session_cache.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls {
namespace {

using test::RunFor;
using namespace asio::experimental::awaitable_operators;

// The span does not own its bytes, so the string behind it must outlive the write that uses it.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads until an error of any kind, so *end is set whenever this returns; an orderly end shows up
// there as EOF. The caller keeps end alive until then.
Task<std::string> ReadAll(StreamPtr s, Error* end) {
  std::string got;
  std::array<std::byte, 8192> buf;
  while (true) {
    IoResult r = co_await s->Read(buf);
    // Appended before the error check, so bytes delivered together with an error are kept.
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      *end = r.err;
      co_return got;
    }
  }
}

class TlsStreamTest : public ::testing::Test {
 protected:
  // The client trusts only the root, while leaves come from an intermediate, so verification
  // succeeds only if the server sends the intermediate along.
  TlsStreamTest() {
    leaf_ = ca_.IssueLeaf();
    server_cfg_->certificates.push_back(ca_.KeyPairOf(leaf_));
    roots_->AddCert(ca_.Root().cert);
    client_cfg_->root_cas = roots_;
    client_cfg_->server_name = "localhost";
  }

  // Uses the configs as they stand at the call, so a test changes them first. No handshake happens
  // here.
  std::pair<StreamPtr, StreamPtr> Pair() {
    auto [a, b] = test::ConnectedPair(ioc_);
    return {*Stream::Client(a, client_cfg_), *Stream::Server(b, server_cfg_)};
  }

  // Both handshakes, run together; the client's outcome and the server's.
  std::pair<Error, Error> Handshake(const StreamPtr& c, const StreamPtr& s) {
    // The streams go in as parameters, which the coroutine frame copies; captures would live in
    // the lambda object instead.
    return RunFor(ioc_, [](StreamPtr c, StreamPtr s) -> Task<std::pair<Error, Error>> {
      auto client = [](StreamPtr c) -> Task<Error> {
        Error ce = co_await c->Handshake();
        // A failed client closes its side so that a server waiting for more ends too.
        if (ce) c->Close();
        co_return ce;
      };
      // The && operator cancels the other side only on an exception. A failed handshake is a
      // returned Error, so both sides run to their end.
      auto [ce, se] = co_await (client(c) && s->Handshake());
      co_return std::pair{ce, se};
    }(c, s));
  }

  // Declared first and so destroyed last, after the other members.
  asio::io_context ioc_;
  test::TestCA ca_;
  test::IssuedCert leaf_;
  ca::CertPoolPtr roots_ = ca::CertPool::New();
  ConfigPtr client_cfg_ = std::make_shared<Config>();
  ConfigPtr server_cfg_ = std::make_shared<Config>();
};

TEST_F(TlsStreamTest, DataBothWaysAndCloseNotifySeenByPeer) {
  for (uint16_t version : {kVersionTLS12, kVersionTLS13}) {
    SCOPED_TRACE(version);
    // Copying before the change leaves the Config given to earlier streams untouched.
    client_cfg_ = std::make_shared<Config>(*client_cfg_);
    client_cfg_->max_version = version;
    auto [c, s] = Pair();
    std::string big(300 * 1024, 'x');
    // The period of 23 shares no factor with power-of-two block sizes: losing 16384 bytes shifts
    // the pattern by 8 (16384 % 23), so the comparison notices it.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    auto [client_got, server_got, client_end, server_end] = RunFor(
        ioc_, [](StreamPtr c, StreamPtr s, std::string big) -> Task<std::tuple<std::string, std::string, Error, Error>> {
          // These live in the outer frame because both child coroutines write to them through
          // pointers.
          Error server_end, client_end;
          auto server = [](StreamPtr s, Error* end) -> Task<std::string> {
            std::string got = co_await ReadAll(s, end);
            // The server replies after it has seen the client's end, which proves that closing one
            // direction leaves the other usable. For 307200 bytes the reply is "reply:307200".
            co_await s->Write("reply:" + std::to_string(got.size()));
            s->Close();
            co_return got;
          };
          auto client = [](StreamPtr c, std::string big, Error* end) -> Task<std::string> {
            IoResult w = co_await c->Write(Bytes(big));
            EXPECT_EQ(w.n, big.size());
            EXPECT_FALSE(w.err);
            // Ends only the client's sending side; without it the server's ReadAll would wait
            // forever and never reply.
            EXPECT_FALSE(c->CloseWrite());
            co_return co_await ReadAll(c, end);
          };
          auto [client_got, server_got] = co_await (client(c, big, &client_end) && server(s, &server_end));
          co_return std::tuple{client_got, server_got, client_end, server_end};
        }(c, s, big));
    EXPECT_EQ(server_got.size(), big.size());
    // A plain boolean keeps a mismatch from printing 300 KiB of text.
    EXPECT_TRUE(server_got == big);
    EXPECT_TRUE(server_end.IsEOF()) << test::Str(server_end);
    EXPECT_TRUE(s->CloseNotifyReceived());
    EXPECT_EQ(client_got, "reply:" + std::to_string(big.size()));
    EXPECT_TRUE(client_end.IsEOF()) << test::Str(client_end);
    EXPECT_TRUE(c->CloseNotifyReceived());
    EXPECT_EQ(c->State().version, version);
    c->Close();
  }
}

TEST_F(TlsStreamTest, NegotiatesAlpnSniAndCipher) {
  client_cfg_->next_protos = {"h2", "http/1.1"};
  client_cfg_->cipher_suites = {"TLS_AES_128_GCM_SHA256"};
  // The same protocols in the opposite order to the client's, so the result shows whose preference
  // wins: the server's http/1.1.
  server_cfg_->next_protos = {"http/1.1", "h2"};
  std::string seen_name;
  // Captures locals by reference, so the handshake must finish within this test. A filled
  // seen_name shows the hook ran even though certificates is set too.
  server_cfg_->get_certificate = [&](std::string_view name) {
    seen_name = name;
    return ca_.KeyPairOf(leaf_);
  };
  auto [c, s] = Pair();
  auto [ce, se] = Handshake(c, s);
  ASSERT_FALSE(ce) << test::Str(ce);
  ASSERT_FALSE(se) << test::Str(se);
  EXPECT_EQ(seen_name, "localhost");
  ConnectionState cs = c->State(), ss = s->State();
  EXPECT_EQ(cs.negotiated_protocol, "http/1.1");
  EXPECT_EQ(ss.negotiated_protocol, "http/1.1");
  EXPECT_EQ(ss.server_name, "localhost");
  EXPECT_EQ(cs.cipher_suite, "TLS_AES_128_GCM_SHA256");
  // An assertion that stops the test, since the next lines index both entries: leaf first, then
  // intermediate, with the root not sent.
  ASSERT_EQ(cs.peer_certificates.size(), 2u);
  EXPECT_EQ(cs.peer_certificates[0], leaf_.der);
  EXPECT_EQ(cs.peer_certificates[1], ca_.Intermediate().der);
}

TEST_F(TlsStreamTest, ResumesSessionsFromTheCache) {
  for (uint16_t version : {kVersionTLS13, kVersionTLS12}) {
    SCOPED_TRACE(version);
    client_cfg_ = std::make_shared<Config>(*client_cfg_);
    // One cache for both connections of a version, and a new one for the next version, so each
    // round starts with a full handshake.
    client_cfg_->client_session_cache = std::make_shared<ClientSessionCache>();
    client_cfg_->max_version = version;
    std::vector<bool> resumed;
    for (int i = 0; i < 2; ++i) {
      auto [c, s] = Pair();
      // A round trip lets the session tickets of TLS 1.3 arrive.
      RunFor(ioc_, [](StreamPtr c, StreamPtr s) -> Task<int> {
        auto server = [](StreamPtr s) -> Task<void> {
          std::array<std::byte, 16> buf;
          co_await s->Read(buf);
          co_await s->Write("pong");
        };
        auto client = [](StreamPtr c) -> Task<void> {
          co_await c->Write("ping");
          std::array<std::byte, 16> buf;
          co_await c->Read(buf);
        };
        co_await (client(c) && server(s));
        co_return 0;
      }(c, s));
      resumed.push_back(c->State().did_resume);
      EXPECT_EQ(s->State().did_resume, resumed.back());
    }
    // The first connection finds the cache empty and the second resumes from what the first
    // stored.
    EXPECT_EQ(resumed, (std::vector<bool>{false, true}));
  }
}

TEST_F(TlsStreamTest, ChecksCertificatesAgainstTheClock) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    Time now;
    // Matched as a substring, so the rest of the message may change freely.
    const char* want;  // substring of the client's error; null: success
  };
  Time issued = GetClock().Now();
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, issued, nullptr},
      {"clock after expiry", [](Config&) {}, issued.Add(24h * 400), "expired or not yet valid"},
      {"clock before issue", [](Config&) {}, issued.Add(-24h * 2), "expired or not yet valid"},
      {"skip verify ignores the clock", [](Config& c) { c.insecure_skip_verify = true; }, issued.Add(24h * 400),
       nullptr},
      {"wrong name", [](Config& c) { c.server_name = "other.example"; }, issued, "not valid for other.example"},
      {"unknown authority", [](Config& c) { c.root_cas = ca::CertPool::New(); }, issued, "unknown authority"},
      {"hook vetoes", [](Config& c) { c.verify_connection = [](const ConnectionState&) { return Error::New("no"); }; },
       issued, "no"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Must stay in scope through the handshake, where the certificate dates are compared with the
    // clock.
    ScopedManualClock clock(tc.now);
    // Built afresh instead of copied, or one case's change would leak into the next: a leftover
    // insecure_skip_verify would let "wrong name" pass.
    client_cfg_ = std::make_shared<Config>();
    client_cfg_->root_cas = roots_;
    client_cfg_->server_name = "localhost";
    tc.change(*client_cfg_);
    auto [c, s] = Pair();
    auto [ce, se] = Handshake(c, s);
    if (tc.want) {
      EXPECT_NE(ce.Message().find(tc.want), std::string::npos) << test::Str(ce);
      // The client rejects the certificate before sending its Finished, so the server cannot
      // complete either.
      EXPECT_TRUE(se) << "server should see the alert";
    } else {
      EXPECT_FALSE(ce) << test::Str(ce);
    }
  }
}

TEST_F(TlsStreamTest, ClientCertificates) {
  auto client_leaf = ca_.IssueLeaf({.dns_names = {}, .ip_addresses = {}, .common_name = "client"});
  test::TestCA other("other");
  auto stranger = other.IssueLeaf({.dns_names = {}, .ip_addresses = {}, .common_name = "stranger"});
  auto client_cas = ca::CertPool::New();
  client_cas->AddCert(ca_.Root().cert);
  struct Case {
    const char* name;
    ClientAuthType auth;
    // Null means the client offers nothing. Otherwise it points at a local above, which outlives
    // the loops.
    const test::IssuedCert* offered;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"required and verified", ClientAuthType::kRequireAndVerifyClientCert, &client_leaf, true},
      {"required, none offered", ClientAuthType::kRequireAndVerifyClientCert, nullptr, false},
      {"required, unknown issuer", ClientAuthType::kRequireAndVerifyClientCert, &stranger, false},
      {"require any accepts unknown issuer", ClientAuthType::kRequireAnyClientCert, &stranger, true},
      {"verify if given, none", ClientAuthType::kVerifyClientCertIfGiven, nullptr, true},
      {"verify if given, unknown", ClientAuthType::kVerifyClientCertIfGiven, &stranger, false},
  };
  for (uint16_t version : {kVersionTLS12, kVersionTLS13}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(::testing::Message() << tc.name << " " << version);
      server_cfg_ = std::make_shared<Config>(*server_cfg_);
      server_cfg_->client_auth = tc.auth;
      server_cfg_->client_cas = client_cas;
      client_cfg_ = std::make_shared<Config>(*client_cfg_);
      client_cfg_->max_version = version;
      // The copied config still carries the hook of the previous case, so it is cleared before a
      // case that offers nothing.
      client_cfg_->get_client_certificate = nullptr;
      if (tc.offered) {
        // The key pair must come from the CA that issued the certificate; comparing addresses
        // tells which one that was.
        auto pair = (tc.offered == &stranger ? other : ca_).KeyPairOf(*tc.offered);
        // Captured by value because pair ends with this block, before the handshake calls the
        // hook.
        client_cfg_->get_client_certificate = [pair] { return pair; };
      }
      auto [c, s] = Pair();
      auto [ce, se] = Handshake(c, s);
      // Only the server's outcome is checked: in TLS 1.3 a client can finish its handshake before
      // the server has judged its certificate.
      EXPECT_EQ(!se, tc.ok) << test::Str(se);
      if (tc.ok) {
        ASSERT_EQ(s->State().peer_certificates.empty(), tc.offered == nullptr);
      }
    }
  }
}

TEST_F(TlsStreamTest, ExposesRawAndDecryptedBuffers) {
  auto [c, s] = Pair();
  auto [ce, se] = Handshake(c, s);
  ASSERT_FALSE(ce);
  ASSERT_FALSE(se);
  auto got = RunFor(ioc_, [](StreamPtr c, StreamPtr s) -> Task<std::string> {
    co_await c->Write("first-record");
    co_await c->Write("second-record");
    // One byte read: the rest of the first record is decrypted and waiting.
    std::array<std::byte, 1> one;
    IoResult r = co_await s->Read(one);
    EXPECT_EQ(r.n, 1u);
    co_return std::string(reinterpret_cast<const char*>(one.data()), 1);
  }(c, s));
  EXPECT_EQ(got, "f");
  // "first-record" has 12 bytes and one was read, which leaves 11.
  EXPECT_EQ(s->DecryptedPending(), std::string_view("irst-record").size());
  auto decrypted = s->TakeDecrypted();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decrypted.data()), decrypted.size()), "irst-record");
  EXPECT_EQ(s->Inner(), s->NetConn());
  EXPECT_FALSE(s->Upstream());
  // The second record may still be in flight; whatever arrived stays raw until read.
  auto raw = s->TakeRawPending();
  EXPECT_TRUE(raw.empty() || static_cast<uint8_t>(raw[0]) == 23);  // application_data
}

TEST_F(TlsStreamTest, ServerWithoutCertificateFails) {
  // With no get_certificate hook set either, the server has nothing to present.
  server_cfg_->certificates.clear();
  auto [c, s] = Pair();
  auto [ce, se] = Handshake(c, s);
  // Handshake() closes only a failed client, so here the client must learn of the failure from the
  // server's stream itself.
  EXPECT_TRUE(ce);
  EXPECT_EQ(se.Message(), "tls: no certificate to present");
}

}  // namespace
}  // namespace ferrox::component::tls
