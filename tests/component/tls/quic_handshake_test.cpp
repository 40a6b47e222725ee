// The handshake for QUIC between our own client and server: messages by encryption level with no
// record framing and no change_cipher_spec, transport parameters both ways (inside the inner and
// the outer hello with ECH), matching secrets per level, and the alerts a failed one ends with.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "component/tls/engine/ech.hpp"
#include "component/tls/engine/hpke.hpp"
#include "component/tls/engine/quic_handshake.hpp"
#include "support/ech_config.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::tls::engine {
namespace {

// The client asks for the inner name in every test; the outer name appears on the wire only when
// ECH hides the inner one. Because they differ, a check can tell which hello was used.
constexpr std::string_view kInner = "secret.example";
constexpr std::string_view kOuter = "public.example";

// One side's view: what it sent per level, its secrets per level and direction, what it heard.
struct Side {
  std::vector<std::pair<QuicLevel, Bytes>> sent;
  // Keyed by direction and level, where true means the secret this side writes with. One side's
  // true entry must therefore equal the other side's false entry at the same level.
  std::map<std::pair<bool, QuicLevel>, Bytes> secrets;
  Bytes peer_params;
  std::optional<AlertCode> alert;
  // The handshake's callbacks hold references to this Side and to the Wire, so neither may move or
  // go away while the handshake can still call them.
  std::unique_ptr<QuicHandshake> hs;
};

// A single queue serves both directions, so messages are delivered in the order they were sent.
// The level travels beside the data because, without record framing, the bytes do not tell it.
struct Wire {
  struct Message {
    bool to_server;
    QuicLevel level;
    Bytes data;
  };
  std::deque<Message> queue;
};

// Builds the callbacks that join one handshake to the test. The side and the wire are captured by
// reference, the parameters by value, so the temporary passed by the caller may go.
QuicMode ModeFor(Side& side, Wire& wire, bool server, Bytes params) {
  QuicMode m;
  m.transport_params = [params] { return params; };
  // The view is copied twice, once for the record that the test inspects and once for delivery,
  // since the queue is drained after this callback has returned. The receiver is the opposite
  // side, hence the negated flag.
  m.send = [&side, &wire, server](QuicLevel level, ByteView data) {
    side.sent.emplace_back(level, Bytes(data.begin(), data.end()));
    wire.queue.push_back({!server, level, Bytes(data.begin(), data.end())});
  };
  m.alert = [&side](AlertCode code) { side.alert = code; };
  m.secret = [&side](bool write, QuicLevel level, const CipherSuite&, ByteView secret) {
    side.secrets[{write, level}] = Bytes(secret.begin(), secret.end());
  };
  m.peer_params = [&side](ByteView params) -> std::optional<std::string> {
    // The peer's parameters are stored without being judged; the test compares the bytes
    // afterwards.
    side.peer_params.assign(params.begin(), params.end());
    return std::nullopt;
  };
  return m;
}

class QuicHandshakeTest : public ::testing::Test {
 protected:
  QuicHandshakeTest() {
    auto inner = ca_.KeyPairOf(ca_.IssueLeaf({.dns_names = {std::string(kInner)}, .ip_addresses = {}}));
    auto outer = ca_.KeyPairOf(ca_.IssueLeaf({.dns_names = {std::string(kOuter)}, .ip_addresses = {}}));
    key_ = *hpke::GenerateKeyPair();
    // The same config bytes go into the client's list and the server's key entry, so both sides
    // speak of the same ECH key.
    ech_config_ = test::EchConfigBytes(7, key_.public_key, {{1, 1}}, kOuter);
    server_ = std::make_shared<Config>();
    server_->next_protos = {"h3"};
    // Only the exact inner name gets the inner certificate; any other name, the public one
    // included, gets the outer certificate.
    server_->get_certificate = [inner, outer](std::string_view name) { return name == kInner ? inner : outer; };
  }

  // Changes the config shared by the whole fixture, so it has to be called before Handshake
  // creates the server from it.
  void ServeEch(bool on) {
    if (!on) {
      server_->encrypted_client_hello_keys = nullptr;
      return;
    }
    auto keys = std::make_shared<const EchServerKeys>(EchServerKeys{{ech_config_, key_.private_key, true}});
    // The lambda holds the key list by shared pointer, which keeps it alive for as long as the
    // callback exists.
    server_->encrypted_client_hello_keys = [keys] { return keys; };
  }

  std::shared_ptr<Config> ClientConfig(bool ech, std::vector<std::string> alpn = {"h3"}) const {
    auto c = std::make_shared<Config>();
    c->server_name = std::string(kInner);
    c->next_protos = std::move(alpn);
    c->root_cas = ca::CertPool::New();
    c->root_cas->AddCert(ca_.Root().cert);
    if (ech) c->encrypted_client_hello_config_list = test::EchConfigListOf({ech_config_});
    return c;
  }

  // Runs both sides to the end, delivering each message at its level.
  void Handshake(ConfigPtr client_config) {
    // The two sides' parameters differ in length and content, so a side that was handed back its
    // own would be caught.
    client_.hs = *QuicHandshake::Client(client_config, ModeFor(client_, wire_, false, {0xc1, 0x01}));
    server_side_.hs = *QuicHandshake::Server(server_, ModeFor(server_side_, wire_, true, {0x5e, 0x02, 0x03}));
    client_err_ = client_.hs->Start();
    // Stops when nothing is left to deliver or at the first error on either side, with later
    // messages left in the queue. An empty queue alone does not prove success, so callers also
    // check Complete().
    while (!wire_.queue.empty() && !client_err_ && !server_err_) {
      auto m = std::move(wire_.queue.front());
      // The message is moved out and popped before delivery, because Receive can append its
      // answers to this same queue.
      wire_.queue.pop_front();
      if (m.to_server) {
        // The server starts when the first message for it arrives, and Start has to come before
        // the first Receive.
        if (!server_started_) {
          server_started_ = true;
          server_err_ = server_side_.hs->Start();
        }
        if (!server_err_) server_err_ = server_side_.hs->Receive(m.level, m.data);
      } else {
        client_err_ = client_.hs->Receive(m.level, m.data);
      }
    }
  }

  test::TestCA ca_;
  hpke::KeyPair key_;
  Bytes ech_config_;
  std::shared_ptr<Config> server_;
  Wire wire_;
  Side client_, server_side_;
  bool server_started_ = false;
  Error client_err_, server_err_;
};

TEST_F(QuicHandshakeTest, CompletesWithAndWithoutEch) {
  for (bool ech : {true, false}) {
    SCOPED_TRACE(ech ? "ECH" : "plain");
    // The fixture lives through both rounds, so the record of the first is cleared. Otherwise the
    // client's sent list would hold four messages in the second round instead of two.
    wire_ = {};
    client_ = {};
    server_side_ = {};
    server_started_ = false;
    ServeEch(ech);
    Handshake(ClientConfig(ech));
    ASSERT_FALSE(client_err_) << client_err_.Message();
    ASSERT_FALSE(server_err_) << server_err_.Message();
    ASSERT_TRUE(client_.hs->Complete());
    ASSERT_TRUE(server_side_.hs->Complete());
    EXPECT_EQ(client_.hs->State().ech_accepted, ech);
    EXPECT_EQ(server_side_.hs->State().server_name, kInner);
    EXPECT_EQ(client_.hs->State().negotiated_protocol, "h3");
    EXPECT_EQ(client_.peer_params, (Bytes{0x5e, 0x02, 0x03}));
    EXPECT_EQ(server_side_.peer_params, (Bytes{0xc1, 0x01}));
    // Each secret one side writes with is the one the other reads with.
    for (QuicLevel level : {QuicLevel::kHandshake, QuicLevel::kApplication}) {
      // Presence is checked first because the map's operator[] inserts an empty entry for a
      // missing key, and two missing secrets would then compare equal.
      ASSERT_TRUE(client_.secrets.count(std::pair(true, level)) && server_side_.secrets.count(std::pair(false, level)));
      EXPECT_EQ(client_.secrets[std::pair(true, level)], server_side_.secrets[std::pair(false, level)]);
      EXPECT_EQ(client_.secrets[std::pair(false, level)], server_side_.secrets[std::pair(true, level)]);
    }
    // The client: its hello alone at the Initial level, its Finished at the Handshake level; no
    // records, no change_cipher_spec, no session id. The server: ServerHello alone at Initial.
    ASSERT_EQ(client_.sent.size(), 2u);
    EXPECT_EQ(client_.sent[0].first, QuicLevel::kInitial);
    EXPECT_EQ(client_.sent[0].second[0], static_cast<uint8_t>(HandshakeType::kClientHello));
    EXPECT_EQ(client_.sent[1].first, QuicLevel::kHandshake);
    EXPECT_EQ(client_.sent[1].second[0], static_cast<uint8_t>(HandshakeType::kFinished));
    ASSERT_GE(server_side_.sent.size(), 2u);
    EXPECT_EQ(server_side_.sent[0].first, QuicLevel::kInitial);
    EXPECT_EQ(server_side_.sent[0].second[0], static_cast<uint8_t>(HandshakeType::kServerHello));
    for (size_t i = 1; i < server_side_.sent.size(); ++i) EXPECT_EQ(server_side_.sent[i].first, QuicLevel::kHandshake);
    // Skips the four-byte handshake header, one byte of type and three of length, since the parser
    // takes the body.
    auto hello = ParseClientHello(ByteView(client_.sent[0].second).subspan(4));
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->session_id.empty());
    // This is the hello as seen on the wire, so with ECH it shows the public name, although the
    // server's state above reports the inner one.
    EXPECT_EQ(hello->server_name, ech ? kOuter : kInner);
    const auto* params = hello->Find(ext::kQuicTransportParameters);
    ASSERT_NE(params, nullptr) << "the outer hello carries the transport parameters too";
    EXPECT_EQ(Bytes(params->data.begin(), params->data.end()), (Bytes{0xc1, 0x01}));
    // Tickets after the handshake are taken and dropped.
    EXPECT_FALSE(client_.hs->Receive(QuicLevel::kApplication, std::array<uint8_t, 4>{4, 0, 0, 0}));
  }
}

// The client offers ECH in both cases. Without keys the server can only answer the outer hello,
// and the client ends with ech_required. In the other case the server's h3 and the client's
// hq-interop do not overlap, so the server is the one to give up.
TEST_F(QuicHandshakeTest, FailuresEndWithTheirAlert) {
  struct Case {
    const char* name;
    bool server_ech;
    std::vector<std::string> client_alpn;
    AlertCode client_alert;  // what the failing side sent
    // Selects whose error and alert are checked; the code expected above belongs to that side.
    bool client_fails;
  } cases[] = {
      {"the server cannot open the ECH offer", false, {"h3"}, AlertCode::kEchRequired, true},
      {"no protocol in common", true, {"hq-interop"}, AlertCode::kNoApplicationProtocol, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    wire_ = {};
    client_ = {};
    server_side_ = {};
    server_started_ = false;
    ServeEch(tc.server_ech);
    Handshake(ClientConfig(true, tc.client_alpn));
    if (tc.client_fails) {
      ASSERT_TRUE(client_err_);
      EXPECT_EQ(client_.hs->Alert(), tc.client_alert);
    } else {
      ASSERT_TRUE(server_err_);
      EXPECT_EQ(server_side_.hs->Alert(), tc.client_alert);
    }
  }
}

}  // namespace
}  // namespace ferrox::component::tls::engine
