// Our own TLS 1.3 server against independent clients (openssl s_client, gnutls-cli, curl), our
// client against our server, and damaged records: each ends the connection with its alert and
// passes no plaintext on.
#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp_listener.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/net/read_full.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/session_cache.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls {
namespace {

using engine::EngineStream;
using engine::EngineStreamPtr;
using test::RunFor;

// Serves one connection: answers an HTTP request with "hello", any other line with itself.
Task<Error> ServeOne(std::shared_ptr<common::net::TcpListener> listener, ConfigPtr config, ConnectionState* state) {
  // The listener is closed before the result of the accept is looked at, so both the failing and
  // the succeeding path leave nothing listening. One call therefore serves exactly one connection.
  auto accepted = co_await listener->Accept();
  listener->Close();
  if (!accepted) co_return accepted.error();
  auto s = EngineStream::Server(*accepted, config);
  if (!s) co_return s.error();
  EngineStreamPtr stream = *s;
  std::string got;
  std::array<std::byte, 4096> buf;
  // Nothing calls Handshake here: the first Read drives it, so a failed handshake, such as a
  // refused client certificate, comes back as r.err. Bytes are appended before the error is looked
  // at, and a line split over several reads is put together in `got`. An error ends the coroutine
  // before `*state` is assigned, so the caller's state then keeps its defaults.
  while (got.find('\n') == std::string::npos) {
    IoResult r = co_await stream->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) co_return r.err;
  }
  *state = stream->State();
  // A GET is answered as soon as its first line is in, whatever headers are still to come.
  // Content-Length 5 is the length of "hello" and has to change with it. The other branch echoes
  // all that was read, including bytes after the newline.
  std::string reply = got.starts_with("GET ") ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello" : got;
  IoResult w = co_await stream->Write(reply);
  stream->Close();
  co_return w.err;
}

// Gives each test a fresh CA, a leaf for the server and the root as a PEM file, since the
// command-line clients take their trust anchor by path. Against pairs one shell command with one
// ServeOne run.
class EngineServerTest : public ::testing::Test {
 protected:
  EngineServerTest() {
    leaf_ = ca_.IssueLeaf();
    root_file_ = dir_.Write("root.pem", ca_.Root().cert_pem);
    config_ = std::make_shared<Config>();
    config_->certificates = {ca_.KeyPairOf(leaf_)};
  }

  // Runs `command` (with PORT replaced) against one connection of our server; returns the
  // command's output and the server's error.
  std::pair<test::ShellResult, Error> Against(std::string command, ConnectionState* state) {
    // Port 0 lets the system choose a free port, which is read back below and put into the
    // command.
    auto listener = common::net::TcpListener::Listen(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    EXPECT_TRUE(listener);
    const std::string port = std::to_string((*listener)->LocalEndpoint().port());
    // Every PORT is replaced, not just the first: the curl command names it twice, in --resolve
    // and in the address. The digits put in never contain PORT, so the loop ends.
    for (size_t at; (at = command.find("PORT")) != std::string::npos;) command.replace(at, 4, port);
    // The shell command blocks until the client exits, so it runs on a thread of its own while
    // this one drives the io_context that serves it. The lambda copies `command` after the port is
    // filled in. Dropping stderr keeps diagnostics out of the output the tests search.
    auto client = std::async(std::launch::async, [command] { return test::Shell(command + " 2>/dev/null"); });
    Error err = RunFor(ioc_, ServeOne(*listener, config_, state));
    // get() waits for the client to exit. The time limits inside the commands (timeout 10,
    // --max-time 10) bound that wait when a client hangs.
    return {client.get(), err};
  }

  asio::io_context ioc_;
  test::TestCA ca_;
  test::IssuedCert leaf_;
  test::TempDir dir_;
  std::string root_file_;
  // One object serves all connections of a test, and tests edit it between them. A setting stays
  // in force for later connections until it is assigned again.
  ConfigPtr config_;
};

TEST_F(EngineServerTest, IndependentClients) {
  FERROX_REQUIRE_PROGRAM("openssl");
  FERROX_REQUIRE_PROGRAM("gnutls-cli");
  FERROX_REQUIRE_PROGRAM("curl");
  // An empty `server_groups` leaves the server without a stated preference. `want_output` is
  // searched for as a substring, while suite and ALPN must match exactly.
  struct Case {
    const char* name;
    std::string command;
    std::vector<uint16_t> server_groups;
    const char* want_output;
    const char* want_suite;
    const char* want_alpn;
  };
  // The doubled backslash leaves \n for printf to turn into a newline. -quiet keeps session
  // details out of the output and also stops s_client from quitting when its input ends, which
  // would be before the echo arrives. -verify_return_error makes a bad chain fatal instead of
  // merely reported.
  const std::string ossl = "printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:PORT -servername localhost "
                           "-verify_return_error -quiet -CAfile " + root_file_;
  const std::string gnutls = "printf 'ping\\n' | timeout 10 gnutls-cli -p PORT --sni-hostname localhost "
                             "--verify-hostname localhost --x509cafile " + root_file_;
  // In the retry row the client lists P-256 first and sends its key share for that, while the
  // server takes only X25519, so the handshake needs a second ClientHello. Rows that force no
  // suite on the client show the server's own pick.
  const std::vector<Case> cases = {
      {"s_client x25519 aes256", ossl + " -ciphersuites TLS_AES_256_GCM_SHA384", {}, "ping\n", "TLS_AES_256_GCM_SHA384", ""},
      {"s_client p256 chacha", ossl + " -groups P-256 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", {}, "ping\n",
       "TLS_CHACHA20_POLY1305_SHA256", ""},
      {"s_client asked to retry with x25519", ossl + " -groups P-256:X25519", {engine::kGroupX25519}, "ping\n",
       "TLS_AES_128_GCM_SHA256", ""},
      {"gnutls-cli", gnutls + " --priority NORMAL:-VERS-ALL:+VERS-TLS1.3 127.0.0.1", {}, "ping", "TLS_AES_128_GCM_SHA256", ""},
      {"curl", "curl -sS --max-time 10 --http1.1 --tlsv1.3 --cacert " + root_file_ +
                   " --resolve localhost:PORT:127.0.0.1 https://localhost:PORT/",
       {}, "hello", "TLS_AES_128_GCM_SHA256", "http/1.1"},
  };
  // Only curl offers ALPN here. The other rows check that a server with a protocol list still
  // accepts a client that offers none, leaving the negotiated protocol empty.
  config_->next_protos = {"http/1.1"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Assigned on every pass, empty lists included, so the X25519 restriction of the retry row
    // does not carry over to the rows after it.
    config_->curve_preferences = tc.server_groups;
    ConnectionState state;
    auto [out, err] = Against(tc.command, &state);
    EXPECT_FALSE(err) << test::Str(err);
    EXPECT_NE(out.out.find(tc.want_output), std::string::npos) << out.out;
    EXPECT_EQ(state.cipher_suite, tc.want_suite);
    EXPECT_EQ(state.negotiated_protocol, tc.want_alpn);
    EXPECT_EQ(state.server_name, "localhost");
  }
}

TEST_F(EngineServerTest, ResumesWithItsOwnTickets) {
  FERROX_REQUIRE_PROGRAM("openssl");
  // openssl s_client keeps the ticket of the first connection and offers it on the second.
  const std::string sess = dir_.Path() + "/session.pem";
  // -ign_eof stands in for -quiet here: it too keeps s_client running after its input ends, so the
  // ticket that follows the handshake can arrive and be saved, but it leaves the "New" and
  // "Reused" lines in the output for the check below.
  const std::string base = "printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:PORT -servername localhost "
                           "-ign_eof -CAfile " + root_file_;
  // The order matters: the first pass writes the session file that the second one reads. Each pass
  // gets a new server stream, so the ticket must be accepted by a stream other than the one that
  // issued it.
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    ConnectionState state;
    auto [out, err] = Against(base + (resumed ? " -sess_in " : " -sess_out ") + sess, &state);
    EXPECT_FALSE(err) << test::Str(err);
    EXPECT_EQ(state.did_resume, resumed);
    EXPECT_NE(out.out.find(resumed ? "Reused, TLSv1.3" : "New, TLSv1.3"), std::string::npos) << out.out;
  }
  // Our client resumes with our server; a server that issues no tickets gives it none to offer.
  auto client_config = std::make_shared<Config>();
  client_config->server_name = "localhost";
  client_config->root_cas = ca::CertPool::New();
  client_config->root_cas->AddCert(ca_.Root().cert);
  // Four connections in all, of which just one may resume: the second with tickets on. The cache
  // is replaced for each value of `tickets`, otherwise the round without tickets could offer one
  // left over from the round before.
  for (bool tickets : {true, false}) {
    SCOPED_TRACE(tickets);
    config_->session_tickets_disabled = !tickets;
    client_config->client_session_cache = std::make_shared<ClientSessionCache>();
    for (bool second : {false, true}) {
      auto [a, b] = test::ConnectedPair(ioc_);
      auto client = *EngineStream::Client(a, client_config, EngineStream::PlainRecipe(*client_config));
      auto server = *EngineStream::Server(b, config_);
      Error err = RunFor(ioc_, [](EngineStreamPtr c, EngineStreamPtr s) -> Task<Error> {
        using namespace asio::experimental::awaitable_operators;
        // Each side stores its error here instead of throwing. An exception would make the &&
        // operator cancel the other side and hide how that one ended.
        Error cerr, serr;
        // The two sides are named locals because a coroutine lambda reaches its captures through
        // the lambda object, which has to live until the co_await below is done.
        auto client_side = [&]() -> Task<void> {
          // The ticket follows the handshake: the reply is read after it.
          if (IoResult w = co_await c->Write("hi\n"); w.err) cerr = w.err;
          std::array<std::byte, 3> buf;
          if (!cerr) cerr = (co_await common::net::ReadFull(*c, buf)).err;
        };
        auto server_side = [&]() -> Task<void> {
          std::array<std::byte, 3> buf;
          serr = (co_await common::net::ReadFull(*s, buf)).err;
          if (!serr) serr = (co_await s->Write(buf)).err;
        };
        co_await (client_side() && server_side());
        co_return cerr ? cerr : serr;
      }(client, server));
      EXPECT_FALSE(err) << test::Str(err);
      EXPECT_EQ(client->State().did_resume, tickets && second);
      EXPECT_EQ(server->State().did_resume, tickets && second);
      client->Close();
      server->Close();
    }
  }
}

TEST_F(EngineServerTest, ClientCertificatesAskedForAndChecked) {
  FERROX_REQUIRE_PROGRAM("openssl");
  auto client_leaf = ca_.IssueLeaf({.dns_names = {}, .ip_addresses = {}, .common_name = "client"});
  // The stranger's leaf is issued with the same names as ours and differs in its issuer, so a
  // refusal points at the chain and not at the certificate's contents.
  test::TestCA stranger("stranger");
  auto stranger_leaf = stranger.IssueLeaf({.dns_names = {}, .ip_addresses = {}, .common_name = "client"});
  // The same file serves twice: -cert takes the first certificate in it, -cert_chain the
  // certificates to send along with it.
  auto files = [&](const test::TestCA& ca, const test::IssuedCert& leaf, const std::string& tag) {
    std::string chain = dir_.Write(tag + "-chain.pem", ca.ChainPem(leaf));
    return " -cert " + chain + " -cert_chain " + chain + " -key " + dir_.Write(tag + "-key.pem", leaf.key_pem);
  };
  config_->client_auth = ClientAuthType::kRequireAndVerifyClientCert;
  config_->client_cas = ca::CertPool::New();
  config_->client_cas->AddCert(ca_.Root().cert);
  const std::string base = "printf 'ping\\n' | timeout 10 openssl s_client -connect 127.0.0.1:PORT -servername localhost "
                           "-quiet -CAfile " + root_file_;
  struct Case {
    const char* name;
    std::string args;
    const char* server_error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"trusted", files(ca_, client_leaf, "ours"), nullptr},
      {"stranger", files(stranger, stranger_leaf, "stranger"), "client certificate verification failed"},
      {"none", "", "the client sent no certificate"},
  };
  // The verdict is taken from the server's error, not the client's output: in TLS 1.3 a client
  // finishes its handshake before the server has judged its certificate, so it may look successful
  // at first.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionState state;
    auto [out, err] = Against(base + tc.args, &state);
    if (!tc.server_error) {
      EXPECT_FALSE(err) << test::Str(err);
      ASSERT_FALSE(state.peer_certificates.empty());
      EXPECT_EQ(state.peer_certificates[0], client_leaf.der);
    } else {
      EXPECT_NE(err.Message().find(tc.server_error), std::string::npos) << test::Str(err);
    }
  }
}

// Lets the test damage what the client writes once the handshake is over.
class TamperConn : public common::net::WrapperConn {
 public:
  enum class Damage { kNone, kFlipBit, kOversize, kTruncate };
  using WrapperConn::WrapperConn;
  // Applies to the next write only: Write swaps it back to kNone before acting, so whatever the
  // client sends afterwards goes out unchanged.
  Damage damage = Damage::kNone;

  Task<IoResult> Write(std::span<const std::byte> data) override {
    Damage d = std::exchange(damage, Damage::kNone);
    std::vector<std::byte> copy(data.begin(), data.end());
    switch (d) {
      case Damage::kNone:
        break;
      case Damage::kFlipBit:
        // A protected record ends with its authentication tag, so this flips a bit of the tag and
        // leaves length and ciphertext alone.
        copy.back() ^= std::byte{1};
        break;
      case Damage::kOversize:
        // A record one byte longer than any protected record may be.
        copy.assign(5 + engine::kMaxCiphertext + 1, std::byte{0x41});
        // A hand-made header: application data, version 3.3, then the length with its high byte
        // first. Under TLS 1.3's limit of 16640 the stated length is 16641, sent as 0x41 0x01. The
        // client's real data is dropped.
        copy[0] = std::byte{23};
        copy[1] = copy[2] = std::byte{3};
        copy[3] = std::byte((engine::kMaxCiphertext + 1) >> 8);
        copy[4] = std::byte((engine::kMaxCiphertext + 1) & 0xff);
        break;
      case Damage::kTruncate: {
        // Half a record, then the end of the stream. For "secret\n" the record has 5 + 7 + 1 + 16
        // = 29 bytes, so 14 go out: the whole header and 9 bytes of the body.
        IoResult r = co_await inner_->Write(std::span(copy).first(copy.size() / 2));
        inner_->Close();
        co_return IoResult{data.size(), r.err};
      }
    }
    IoResult r = co_await inner_->Write(copy);
    // Success is reported in terms of what the caller handed in. The oversized copy is longer than
    // `data`, and its own count would claim more bytes than were asked for.
    co_return IoResult{r.err ? r.n : data.size(), r.err};
  }
};

TEST_F(EngineServerTest, DamagedRecordsEndTheConnectionWithTheirAlert) {
  struct Case {
    const char* name;
    TamperConn::Damage damage;
    const char* server_error;  // what our server reports
    const char* client_error;  // what the alert tells our client; null: the client hung up itself
  };
  const std::vector<Case> cases = {
      {"clean", TamperConn::Damage::kNone, nullptr, nullptr},
      {"wrong MAC", TamperConn::Damage::kFlipBit, "bad record MAC", "alert 20 (bad record MAC)"},
      {"oversized record", TamperConn::Damage::kOversize, "record overflow", "alert 22 (record overflow)"},
      {"truncated record", TamperConn::Damage::kTruncate, "connection ended inside a record", nullptr},
  };
  auto client_config = std::make_shared<Config>();
  client_config->server_name = "localhost";
  client_config->root_cas = ca::CertPool::New();
  client_config->root_cas->AddCert(ca_.Root().cert);
  // A ticket the client never reads would turn its close into a reset.
  config_->session_tickets_disabled = true;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = test::ConnectedPair(ioc_);
    ASSERT_TRUE(a && b);
    auto tamper = std::make_shared<TamperConn>(a);
    auto client = *EngineStream::Client(tamper, client_config, EngineStream::PlainRecipe(*client_config));
    auto server = *EngineStream::Server(b, config_);
    struct Outcome {
      size_t server_bytes = 0;
      Error server_err, client_err;
    } out;
    RunFor(ioc_, [](EngineStreamPtr c, EngineStreamPtr s, std::shared_ptr<TamperConn> t, TamperConn::Damage d, Outcome& o) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto client_side = [&]() -> Task<void> {
        // The damage is armed only after the handshake, so it hits the application data record and
        // not the client's last handshake message.
        if ((o.client_err = co_await c->Handshake())) co_return;
        t->damage = d;
        if (IoResult w = co_await c->Write("secret\n"); w.err) co_return;
        std::array<std::byte, 64> buf;
        // The server's answer: the echo, or the alert for the damaged record.
        if (d != TamperConn::Damage::kTruncate) o.client_err = (co_await c->Read(buf)).err;
      };
      auto server_side = [&]() -> Task<void> {
        std::array<std::byte, 64> buf;
        IoResult r = co_await s->Read(buf);
        o.server_bytes = r.n;
        o.server_err = r.err;
        // Only intact data is echoed. For a damaged record the alert is the engine's doing while
        // it fails the Read above.
        if (!r.err) co_await s->Write(std::span(buf).first(r.n));
      };
      co_await (client_side() && server_side());
    }(client, server, tamper, tc.damage, out));
    if (!tc.server_error) {
      EXPECT_FALSE(out.server_err) << test::Str(out.server_err);
      EXPECT_EQ(out.server_bytes, 7u);
      EXPECT_FALSE(out.client_err) << test::Str(out.client_err);
    } else {
      EXPECT_EQ(out.server_bytes, 0u) << "no plaintext of a damaged record is passed on";
      EXPECT_NE(out.server_err.Message().find(tc.server_error), std::string::npos) << test::Str(out.server_err);
      if (tc.client_error) {
        EXPECT_NE(out.client_err.Message().find(tc.client_error), std::string::npos) << test::Str(out.client_err);
      }
    }
    if (tc.damage == TamperConn::Damage::kTruncate) {
      // The kind is checked besides the text, because callers tell a cut connection from an
      // orderly end by it.
      EXPECT_TRUE(out.server_err.IsKind(ErrorKind::kUnexpectedEOF)) << test::Str(out.server_err);
    }
    client->Close();
    server->Close();
  }
}

}  // namespace
}  // namespace ferrox::component::tls
