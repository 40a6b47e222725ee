// ECH between our own client and server: the real name travels only inside the sealed inner
// hello, the server answers that hello and confirms it, and a server that cannot open it answers
// the outer hello under the public name, offering its configurations for a retry.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "component/tls/engine/ech.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/recipes.hpp"
#include "component/tls/engine/wire.hpp"
#include "support/ech_config.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls::engine {
namespace {

using test::RunFor;

// The client always asks for this name, and the tests search the captured client bytes for it.
// Finding it there means the inner hello's name leaked.
constexpr std::string_view kSecretName = "secret.example";
constexpr std::string_view kPublicName = "public.example";

// Wraps the shared test helper, turning each HPKE suite into the (kdf, aead) number pair it takes:
// {1, 3} goes in as kdf 1, aead 3. Passing `public_key` freely lets a test build a configuration
// for a key the server does not hold.
Bytes EchConfigBytes(uint8_t config_id, ByteView public_key, std::vector<hpke::Suite> suites,
                     std::string_view public_name = kPublicName, uint16_t extension = 0) {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  for (const auto& s : suites) pairs.emplace_back(s.kdf, s.aead);
  return test::EchConfigBytes(config_id, public_key, pairs, public_name, extension);
}

// Gives the list encoding that both the client's configuration and the retry configurations use,
// so the result can be compared with either or fed back as either.
Bytes ListOf(std::initializer_list<ByteView> configs) { return test::EchConfigListOf(configs); }

// Keeps every byte the client writes, as a capture on the wire would.
class CaptureConn final : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  // Not a coroutine itself: the bytes are recorded when Write is called, before the returned task
  // is awaited. Data whose sending later fails is therefore recorded too.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    {
      // The inner block releases the lock before the call is handed on, so it is never held while
      // the connection below is writing.
      std::lock_guard lock(mu);
      sent.insert(sent.end(), reinterpret_cast<const char*>(data.data()), reinterpret_cast<const char*>(data.data()) + data.size());
    }
    return WrapperConn::Write(data);
  }
  using Conn::Write;
  // Guards `sent`. Connect takes it as well when it copies the capture out.
  std::mutex mu;
  std::string sent;
};

// What each side saw. An error that stays empty means that side finished its handshake and its
// part of the echo; `echoed` holds whatever came back, even if it was cut short.
struct Outcome {
  Error client_err, server_err;
  std::string echoed;
};

// Handshakes both sides and sends one line through.
Outcome Exchange(asio::io_context& ioc, EngineStreamPtr client, EngineStreamPtr server) {
  Outcome out;
  // The streams are passed as parameters, not captured, because a coroutine copies its parameters
  // into its frame while the captures of a temporary lambda die with it. `o` is a reference to a
  // local of Exchange, so the coroutine has to end before Exchange returns.
  RunFor(ioc, [](EngineStreamPtr c, EngineStreamPtr s, Outcome& o) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto client_side = [&]() -> Task<void> {
      // A side that fails closes its own stream, so the other side's pending read ends instead of
      // waiting for bytes that will not come.
      if ((o.client_err = co_await c->Handshake())) {
        c->Close();
        co_return;
      }
      // A write error is noted but the read still runs; if the read fails too, its error replaces
      // this one.
      if (IoResult w = co_await c->Write("ping\n"); w.err) o.client_err = w.err;
      // Five bytes is exactly the length of "ping\n", so ReadFull returns once the whole line is
      // back.
      std::array<std::byte, 5> buf;
      IoResult r = co_await common::net::ReadFull(*c, buf);
      if (r.err) o.client_err = r.err;
      o.echoed.assign(reinterpret_cast<const char*>(buf.data()), r.n);
    };
    auto server_side = [&]() -> Task<void> {
      if ((o.server_err = co_await s->Handshake())) {
        s->Close();
        co_return;
      }
      std::array<std::byte, 5> buf;
      IoResult r = co_await common::net::ReadFull(*s, buf);
      if (r.err) {
        o.server_err = r.err;
        co_return;
      }
      // The result is not recorded on the server side; a line that does not get through shows up
      // as a short read at the client.
      co_await s->Write(std::span(buf).first(r.n));
    };
    // Errors are stored rather than thrown, so the && operator has no exception on which to cancel
    // the other side, and both coroutines run to their own end.
    co_await (client_side() && server_side());
  }(client, server, out));
  // Closed only after both sides are done. The tests still query State(), SentClientHello() and
  // EchRetryConfigs() on the closed streams.
  client->Close();
  server->Close();
  return out;
}

// One CA signs a leaf for each name, so the certificate the client receives tells which hello the
// server answered: the secret leaf for the inner one, the public leaf for the outer one. Tests
// change `server_config_` in place before they call Connect.
class EchTest : public ::testing::Test {
 protected:
  EchTest() {
    secret_leaf_ = ca_.IssueLeaf({.dns_names = {std::string(kSecretName)}, .ip_addresses = {}});
    public_leaf_ = ca_.IssueLeaf({.dns_names = {std::string(kPublicName)}, .ip_addresses = {}});
    key_ = *hpke::GenerateKeyPair();
    server_config_ = std::make_shared<Config>();
    // With tickets off there is nothing to resume from, so each connection makes a full handshake
    // and shows a certificate.
    server_config_->session_tickets_disabled = true;
    auto secret = ca_.KeyPairOf(secret_leaf_), pub = ca_.KeyPairOf(public_leaf_);
    // Anything but the exact secret name gets the public leaf, so a server that fell back to the
    // outer hello cannot pass for one that opened the inner.
    server_config_->get_certificate = [secret, pub](std::string_view name) { return name == kSecretName ? secret : pub; };
    // The default key has id 3 and two suites. The final false keeps its configuration from being
    // offered for a retry.
    SetServerKeys({{EchConfigBytes(3, key_.public_key, {{1, 1}, {1, 3}}), key_.private_key, false}});
  }

  // Replaces the whole key set for connections made afterwards. The callback owns the set through
  // the shared pointer, so it stays alive as long as the callback does and is never changed once
  // installed.
  void SetServerKeys(EchServerKeys keys) {
    auto shared = std::make_shared<const EchServerKeys>(std::move(keys));
    server_config_->encrypted_client_hello_keys = [shared] { return shared; };
  }

  // The server name is the secret one whatever the list holds, and the test root is the one
  // trusted authority. An empty list means the client has no ECH configuration at all, which is
  // different from a list that holds no usable entry.
  ConfigPtr ClientConfig(Bytes config_list) const {
    auto c = std::make_shared<Config>();
    c->server_name = std::string(kSecretName);
    c->root_cas = ca::CertPool::New();
    c->root_cas->AddCert(ca_.Root().cert);
    c->encrypted_client_hello_config_list = std::move(config_list);
    return c;
  }

  // Keeps both streams alive after the exchange so a test can ask them for their final state.
  struct Run {
    Outcome outcome;
    EngineStreamPtr client, server;
    std::string wire;  // what the client sent
  };
  // Runs one complete connection against the current `server_config_`. Without a recipe the client
  // sends the plain hello derived from its own configuration.
  Run Connect(ConfigPtr client_config, const Recipe* recipe = nullptr) {
    auto [a, b] = test::ConnectedPair(ioc_);
    // EXPECT rather than ASSERT, because the fatal macros can only be used in functions that
    // return void.
    EXPECT_TRUE(a && b);
    // Only the client's end is wrapped, so the capture holds what the client sent and none of the
    // server's replies.
    auto capture = std::make_shared<CaptureConn>(a);
    Run run;
    run.client = *EngineStream::Client(capture, client_config, recipe ? *recipe : EngineStream::PlainRecipe(*client_config));
    run.server = *EngineStream::Server(b, server_config_);
    run.outcome = Exchange(ioc_, run.client, run.server);
    std::lock_guard lock(capture->mu);
    run.wire = capture->sent;
    return run;
  }

  // Shared by the connections of one test, which run one after another on it.
  asio::io_context ioc_;
  test::TestCA ca_;
  test::IssuedCert secret_leaf_, public_leaf_;
  hpke::KeyPair key_;
  ConfigPtr server_config_;
};

TEST_F(EchTest, AcceptedWithEveryAeadAndRecipeAndTheRealNameNeverOnTheWire) {
  // `suite` is a {kdf, aead} pair. The last two rows repeat suites from the first three under
  // browser recipes, which lay out the extensions differently.
  struct Case {
    const char* name;
    hpke::Suite suite;
    const char* client = nullptr;  // a browser recipe, or our plain hello
    const char* version = nullptr;
  } cases[] = {
      {"AES-128-GCM", {1, 1}},
      {"AES-256-GCM", {1, 2}},
      {"ChaCha20-Poly1305", {1, 3}},
      {"chrome recipe (ECH in its extension order)", {1, 1}, "Chrome", "133"},
      {"firefox recipe", {1, 3}, "Firefox", "120"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The configuration lists a single suite, so the client has no other to pick and each row
    // really exercises the one it names.
    Bytes config = EchConfigBytes(9, key_.public_key, {tc.suite});
    SetServerKeys({{config, key_.private_key, false}});
    Recipe recipe;
    if (tc.client) {
      ASSERT_TRUE(RecipeFor(tc.client, tc.version, 0, recipe));
    }
    // A null recipe makes Connect use the plain hello; `recipe` stays default-constructed for
    // those rows and is not read.
    auto run = Connect(ClientConfig(ListOf({config})), tc.client ? &recipe : nullptr);
    ASSERT_FALSE(run.outcome.client_err) << test::Str(run.outcome.client_err);
    ASSERT_FALSE(run.outcome.server_err) << test::Str(run.outcome.server_err);
    EXPECT_EQ(run.outcome.echoed, "ping\n");
    EXPECT_TRUE(run.client->State().ech_accepted);
    EXPECT_TRUE(run.server->State().ech_accepted);
    EXPECT_EQ(run.server->State().server_name, kSecretName) << "the server answered the inner hello";
    ASSERT_FALSE(run.client->State().peer_certificates.empty());
    // The client accepted the certificate for the secret name, so the handshake was finished on
    // the inner hello and not on the outer one.
    EXPECT_EQ(run.client->State().peer_certificates[0], secret_leaf_.der);

    // On the wire: the outer hello names the public name, and the real one appears nowhere.
    Bytes sent = run.client->SentClientHello();
    // SentClientHello includes the four-byte handshake header (one type byte, three length bytes),
    // which the parser does not expect.
    auto outer = ParseClientHello(ByteView(sent).subspan(4));
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->server_name, kPublicName);
    const auto* offer = outer->Find(ext::kEncryptedClientHello);
    ASSERT_NE(offer, nullptr);
    // The first byte of the extension tells an outer offer from the marker inside an inner hello.
    EXPECT_EQ(offer->data[0], ech::kTypeOuter);
    EXPECT_EQ(run.wire.find(kSecretName), std::string::npos);
    // Finding the public name shows that the capture did record the hello, so the failed search
    // for the secret name means something.
    EXPECT_NE(run.wire.find(kPublicName), std::string::npos);
  }
}

TEST_F(EchTest, RejectedOffersRetryConfigsThatThenWork) {
  // The client holds a configuration of a key the server no longer has.
  auto stale = *hpke::GenerateKeyPair();
  // Id 3 here against id 4 on the server: the offer names a configuration the server does not
  // have, so no key matches by id. The retry test further down covers the same id with a different
  // key.
  Bytes stale_config = EchConfigBytes(3, stale.public_key, {{1, 1}});
  Bytes current = EchConfigBytes(4, key_.public_key, {{1, 1}});
  struct Case {
    const char* name;
    // Becomes the third field of the server key, which decides whether the configuration is sent
    // to a client whose offer was refused.
    bool send_as_retry;
  } cases[] = {{"keys offered for retry", true}, {"keys from a key file (never offered)", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetServerKeys({{current, key_.private_key, tc.send_as_retry}});
    auto run = Connect(ClientConfig(ListOf({stale_config})));
    ASSERT_TRUE(run.outcome.client_err);
    EXPECT_NE(test::Str(run.outcome.client_err).find("did not accept ECH"), std::string::npos) << test::Str(run.outcome.client_err);
    EXPECT_TRUE(run.outcome.server_err) << "the client ends the handshake with ech_required";
    // Nothing comes back because the client stops at the failed handshake and never writes its
    // line.
    EXPECT_EQ(run.outcome.echoed, "");
    EXPECT_EQ(run.wire.find(kSecretName), std::string::npos);
    // Read before the stream goes away; it is also the input of the second connection below.
    const Bytes retry = run.client->EchRetryConfigs();
    if (!tc.send_as_retry) {
      EXPECT_TRUE(retry.empty());
      continue;
    }
    // The retry configurations arrive as a complete encoded list, so they go into the next
    // client's configuration unchanged.
    EXPECT_EQ(retry, ListOf({current}));
    // The server's keys are the same as before; only the client's list differs, so the retry list
    // alone accounts for the success.
    auto again = Connect(ClientConfig(retry));
    EXPECT_FALSE(again.outcome.client_err) << test::Str(again.outcome.client_err);
    EXPECT_TRUE(again.client->State().ech_accepted);
  }
}

TEST_F(EchTest, HelloRetryRequestRetriesBothHellosUnderTheSameOffer) {
  // The server takes only P-256, which no recipe sends a share of first.
  server_config_->curve_preferences = {kGroupSecp256r1};
  auto stale = *hpke::GenerateKeyPair();
  Bytes current = EchConfigBytes(3, key_.public_key, {{1, 1}, {1, 3}});
  // The last row keeps id 3 but uses another key: the server finds a configuration with that id
  // and still cannot open the payload. That is a different road to rejection than an unknown id.
  struct Case {
    const char* name;
    Bytes client_config;
    const char* client = nullptr;
    const char* version = nullptr;
  } cases[] = {
      {"accepted, plain hello", current},
      {"accepted, chrome recipe", current, "Chrome", "133"},
      {"rejected: the server's key changed", EchConfigBytes(3, stale.public_key, {{1, 1}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Equal bytes mean the client holds the server's current configuration. This flag picks the
    // expectations at the end of the loop.
    const bool accept = tc.client_config == current;
    // Offered for retry in all rows, though it only matters in the rejected one, where the client
    // must report exactly this list.
    SetServerKeys({{current, key_.private_key, true}});
    Recipe recipe;
    if (tc.client) {
      ASSERT_TRUE(RecipeFor(tc.client, tc.version, 0, recipe));
    }
    auto run = Connect(ClientConfig(ListOf({tc.client_config})), tc.client ? &recipe : nullptr);
    EXPECT_EQ(run.wire.find(kSecretName), std::string::npos);
    // The second hello is an outer one too, under the public name, still carrying the offer.
    Bytes second = run.client->SentClientHello();
    auto outer = ParseClientHello(ByteView(second).subspan(4));
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->server_name, kPublicName);
    // A hello that follows a retry request carries one share, for the group the server asked for.
    ASSERT_EQ(outer->key_shares.size(), 1u);
    EXPECT_EQ(outer->key_shares[0].group, kGroupSecp256r1) << "the hello answers the retry request";
    const auto* offer = outer->Find(ext::kEncryptedClientHello);
    ASSERT_NE(offer, nullptr);
    auto parsed = ech::ParseOuter(offer->data);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->enc.empty()) << "the second offer continues the first HPKE context";
    EXPECT_EQ(parsed->config_id, 3);
    if (!accept) {
      // The outer handshake also survives the retry request: the client still gets far enough to
      // learn that ECH was refused and to collect the new configurations.
      ASSERT_TRUE(run.outcome.client_err);
      EXPECT_NE(test::Str(run.outcome.client_err).find("did not accept ECH"), std::string::npos) << test::Str(run.outcome.client_err);
      EXPECT_EQ(run.client->EchRetryConfigs(), ListOf({current}));
      continue;
    }
    ASSERT_FALSE(run.outcome.client_err) << test::Str(run.outcome.client_err);
    ASSERT_FALSE(run.outcome.server_err) << test::Str(run.outcome.server_err);
    EXPECT_EQ(run.outcome.echoed, "ping\n");
    EXPECT_TRUE(run.client->State().ech_accepted);
    EXPECT_TRUE(run.server->State().ech_accepted);
    EXPECT_EQ(run.server->State().server_name, kSecretName);
    // Confirms the inner handshake used the group the retry forced, not the one of the first
    // share.
    EXPECT_EQ(run.client->State().key_exchange_group, kGroupSecp256r1);
    ASSERT_FALSE(run.client->State().peer_certificates.empty());
    EXPECT_EQ(run.client->State().peer_certificates[0], secret_leaf_.der);
  }
}

TEST_F(EchTest, RejectionIsJudgedByThePublicNameAndServersWithoutKeysAnswerTheOuterHello) {
  auto stale = *hpke::GenerateKeyPair();
  Bytes stale_list = ListOf({EchConfigBytes(3, stale.public_key, {{1, 1}})});
  // A server that shows only the real name's certificate to the outer hello is not trusted.
  auto secret = ca_.KeyPairOf(secret_leaf_);
  // Ignores the requested name, so the outer hello for the public name is answered with a
  // certificate that is valid only for the secret one.
  server_config_->get_certificate = [secret](std::string_view) { return secret; };
  auto run = Connect(ClientConfig(stale_list));
  ASSERT_TRUE(run.outcome.client_err);
  // The certificate error surfaces instead of the ECH rejection: on the outer handshake the client
  // checks the certificate against the public name of its configuration.
  EXPECT_NE(test::Str(run.outcome.client_err).find("certificate"), std::string::npos) << test::Str(run.outcome.client_err);

  // A server without ECH keys answers the outer hello; the client learns nothing to retry with.
  auto pub = ca_.KeyPairOf(public_leaf_);
  server_config_->get_certificate = [pub](std::string_view) { return pub; };
  // Takes the callback away altogether, which is not the same as a key set that fails to match.
  server_config_->encrypted_client_hello_keys = nullptr;
  // This configuration does belong to the fixture's key, so the refusal comes from the server
  // having no keys and not from a stale client.
  auto plain = Connect(ClientConfig(ListOf({EchConfigBytes(3, key_.public_key, {{1, 1}})})));
  ASSERT_TRUE(plain.outcome.client_err);
  EXPECT_NE(test::Str(plain.outcome.client_err).find("did not accept ECH"), std::string::npos);
  EXPECT_FALSE(plain.server->State().ech_accepted);
  EXPECT_EQ(plain.wire.find(kSecretName), std::string::npos);
}

TEST_F(EchTest, GreaseOffersOfBrowserHellosAreAnsweredAsPlainHellos) {
  // A browser hello without a configuration carries a random ECH offer; the server cannot open
  // it, answers the hello as it is (offering its configurations, which the client ignores).
  SetServerKeys({{EchConfigBytes(3, key_.public_key, {{1, 1}}), key_.private_key, true}});
  // Real keys marked for retry, so the server has every chance to open the offer and something to
  // send back when it cannot.
  for (const char* version : {"120", "133"}) {
    SCOPED_TRACE(version);
    Recipe recipe;
    ASSERT_TRUE(RecipeFor("Chrome", version, 0, recipe));
    // The empty list leaves the client without a configuration, so its hello carries the secret
    // name in the clear; the capture is therefore not searched here.
    auto run = Connect(ClientConfig({}), &recipe);
    ASSERT_FALSE(run.outcome.client_err) << test::Str(run.outcome.client_err);
    EXPECT_EQ(run.outcome.echoed, "ping\n");
    auto hello = ParseClientHello(ByteView(run.client->SentClientHello()).subspan(4));
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->Find(ext::kEncryptedClientHello), nullptr) << "the GREASE offer is sent";
    // The name comes from the hello as sent. Neither side may take the random offer for an
    // accepted one.
    EXPECT_EQ(run.server->State().server_name, kSecretName);
    EXPECT_FALSE(run.server->State().ech_accepted);
    EXPECT_FALSE(run.client->State().ech_accepted);
  }
}

TEST_F(EchTest, UnusableConfigListsSendNothing) {
  struct Case {
    const char* name;
    // The malformed bytes 00 01 02 announce one byte and hold one, too few for a configuration's
    // own header. The suites {1, 7} and {2, 1} each have one number the client does not support,
    // and 0x8001 has the high bit that marks an extension as mandatory.
    Bytes list;
  } cases[] = {
      {"malformed", {0, 1, 2}},
      {"only unknown AEADs", ListOf({EchConfigBytes(1, key_.public_key, {{1, 7}})})},
      {"only HKDF-SHA384", ListOf({EchConfigBytes(1, key_.public_key, {{2, 1}})})},
      {"a mandatory extension we do not know", ListOf({EchConfigBytes(1, key_.public_key, {{1, 1}}, kPublicName, 0x8001)})},
      {"no configuration at all", ListOf({})},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The client fails before its first write and closes, which is what ends the server's wait for
    // a hello.
    auto run = Connect(ClientConfig(tc.list));
    EXPECT_TRUE(run.outcome.client_err);
    // Falling back to a plain hello would reveal the secret name, so a list without a usable entry
    // has to end the attempt with an empty capture.
    EXPECT_EQ(run.wire, "") << "no hello, so no name in the clear";
  }
  // The first usable configuration of a list is the one used.
  Bytes usable = EchConfigBytes(3, key_.public_key, {{1, 3}});
  SetServerKeys({{usable, key_.private_key, false}});
  // The first entry has the unknown AEAD from above and must be skipped rather than fail the whole
  // list; the server holds just the second.
  auto run = Connect(ClientConfig(ListOf({EchConfigBytes(1, key_.public_key, {{1, 7}}), usable})));
  EXPECT_FALSE(run.outcome.client_err) << test::Str(run.outcome.client_err);
  EXPECT_TRUE(run.server->State().ech_accepted);
}

// An EncodedClientHelloInner body: version, random, empty session id, suites, compression, then
// `exts` and `padding` zero bytes.
Bytes EncodedInner(Bytes exts, size_t padding) {
  // Offsets matter to the callers: the version takes bytes 0 and 1 and the random 2 to 33, so the
  // session id length sits at 34.
  Bytes body;
  WireWriter w(body);
  w.U16(0x0303);
  w.Put(Bytes(32, 1));
  w.U8(0);
  w.Prefixed(2, Bytes{0x13, 0x01});
  w.Prefixed(1, Bytes{0});
  w.Prefixed(2, exts);
  // Padding follows the extensions and is outside their length prefix, so the decoder has to find
  // it by what is left over.
  body.resize(body.size() + padding, 0);
  return body;
}

TEST(EchInner, DecodesCompressedExtensionsAndRefusesBadEncodings) {
  // An outer hello with three extensions, and inner hellos that borrow some of them.
  HelloInput in;
  in.server_name = "outer.example";
  // A recognisable value, since the encoded inner hello has an empty session id and must take this
  // one over.
  in.session_id = Bytes(32, 7);
  in.key_shares = {{kGroupX25519, Bytes(32, 9)}};
  Recipe outer_recipe;
  outer_recipe.cipher_suites = {kAes128GcmSha256};
  outer_recipe.groups = {kGroupX25519};
  outer_recipe.key_share_groups = {kGroupX25519};
  outer_recipe.versions = {0x0304};
  // The order counts: a borrowing inner hello has to name its types in the same sequence, here
  // supported_groups before key_share.
  outer_recipe.extensions = {ext::kServerName, ext::kSupportedGroups, ext::kKeyShare, ext::kSupportedVersions};
  Bytes outer_msg = BuildClientHello(outer_recipe, in).message;
  auto outer = ParseClientHello(ByteView(outer_msg).subspan(4));
  ASSERT_TRUE(outer);

  const auto inner_with = EncodedInner;
  auto ext_bytes = [](uint16_t type, Bytes data) {
    Bytes out;
    WireWriter w(out);
    w.U16(type);
    w.Prefixed(2, data);
    return out;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The name has 11 bytes; the entry adds a type byte and a two-byte length, which gives the list
  // length 14.
  Bytes sni = ext_bytes(ext::kServerName, {0, 14, 0, 0, 11, 'i', 'n', 'n', 'e', 'r', '.', 'e', 'x', 'a', 'm', 'p'});
  Bytes marker = ext_bytes(ext::kEncryptedClientHello, {ech::kTypeInner});
  // ech_outer_extensions naming supported_groups and key_share, in the outer order.
  Bytes borrow = ext_bytes(ech::kOuterExtensions, {4, 0x00, 0x0a, 0x00, 0x33});

  // The 17 zero bytes must be dropped, leaving no trace in the decoded hello.
  auto decoded = ech::DecodeInner(inner_with(concat({sni, borrow, marker}), 17), *outer);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The decoded message has a handshake header again, although the encoded body had none, so it is
  // skipped here as for any hello.
  auto inner = ParseClientHello(ByteView(*decoded).subspan(4));
  ASSERT_TRUE(inner);
  EXPECT_TRUE(EqualBytes(inner->session_id, outer->session_id)) << "the session id comes from the outer hello";
  // Three encoded extensions become four: the borrowing entry is replaced in place by the two it
  // names, at positions 1 and 2 between the name and the marker.
  ASSERT_EQ(inner->extensions.size(), 4u);
  EXPECT_EQ(inner->extensions[1].type, ext::kSupportedGroups);
  EXPECT_EQ(inner->extensions[2].type, ext::kKeyShare);
  EXPECT_EQ(inner->key_shares.size(), 1u);
  EXPECT_EQ(inner->server_name, "inner.examp");

  // Each row breaks one rule. The 20-byte row ends inside the random; 0x0010 is a type the outer
  // hello above does not carry; 0x33 before 0x0a reverses the outer order.
  struct Bad {
    const char* name;
    Bytes encoded;
  } bad[] = {
      {"non-zero padding", [&] {
         Bytes b = inner_with(concat({sni, marker}), 8);
         b.back() = 1;
         return b;
       }()},
      {"borrows an extension the outer hello lacks", inner_with(concat({ext_bytes(ech::kOuterExtensions, {2, 0x00, 0x10}), marker}), 0)},
      {"borrows out of the outer order", inner_with(concat({ext_bytes(ech::kOuterExtensions, {4, 0x00, 0x33, 0x00, 0x0a}), marker}), 0)},
      {"borrows the ECH extension", inner_with(concat({ext_bytes(ech::kOuterExtensions, {2, 0xfe, 0x0d})}), 0)},
      {"a session id in the encoded hello", [&] {
         Bytes b = inner_with(concat({marker}), 0);
         b[34] = 1;  // the session id length
         // The extra byte matches the length just set, so the body still parses, and the session
         // id itself is the reason to refuse it.
         b.insert(b.begin() + 35, 0x55);
         return b;
       }()},
      {"truncated", Bytes(20, 0)},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(ech::DecodeInner(tc.encoded, *outer));
  }
}

// The server's rules for the hello that answers a HelloRetryRequest after it accepted ECH: the
// same configuration and suite, no new encapsulation, a payload sealed under the first context.
TEST(EchInner, TheSecondHelloMustContinueTheAcceptedOffer) {
  auto key = *hpke::GenerateKeyPair();
  const hpke::Suite suite{1, 1};
  const Bytes config = EchConfigBytes(5, key.public_key, {suite});
  const EchServerKeys keys{{config, key.private_key, false}};
  // The context counts its seals, and the server's side counts its opens. The two must stay in
  // step, so the order of the sealed hellos below matters. The info binds the context to these
  // exact configuration bytes.
  auto sender = *hpke::SetupBaseS(suite, key.public_key, ech::HpkeInfo(config));

  // An outer hello with the ECH extension `offer` (none when empty), whose payload is the inner
  // hello sealed under the sender's next nonce when `seal` (with one bit changed when `tamper`),
  // zero otherwise.
  const Bytes inner_body = EncodedInner({0xfe, 0x0d, 0x00, 0x01, ech::kTypeInner}, 0);
  // Writes the hello by hand so that single fields of the offer can be wrong while the rest stays
  // valid.
  auto outer_hello = [&](std::optional<Bytes> offer, bool seal, bool tamper = false) {
    Bytes body;
    WireWriter w(body);
    w.U16(0x0303);
    w.Put(Bytes(32, 2));
    w.Prefixed(1, Bytes(32, 3));
    w.Prefixed(2, Bytes{0x13, 0x01});
    w.Prefixed(1, Bytes{0});
    size_t exts = w.Open(2);
    if (offer) {
      w.U16(ext::kEncryptedClientHello);
      w.Prefixed(2, *offer);
    }
    w.Close(exts, 2);
    Bytes message = HandshakeMessage(HandshakeType::kClientHello, body);
    if (seal) {
      // Found in the finished message, as the offset depends on everything written before the
      // payload.
      const size_t at = ech::PayloadOffset(message);
      // The hello without its header, payload still zero, is the associated data. Sealing must
      // therefore come after the message is complete and before the payload is filled in.
      Bytes sealed = *sender.context.Seal(ByteView(message).subspan(4), inner_body);
      if (tamper) sealed[0] ^= 1;
      std::copy(sealed.begin(), sealed.end(), message.begin() + static_cast<ptrdiff_t>(at));
    }
    return message;
  };
  // `accepted` is carried by the caller from one hello to the next: empty before the first, then
  // holding the server's context for the second.
  auto open = [&](std::optional<ech::Acceptance>& accepted, const Bytes& message) {
    auto outer = ParseClientHello(ByteView(message).subspan(4));
    EXPECT_TRUE(outer);
    return ech::OpenInnerHello(keys, accepted, message, *outer);
  };
  // The sealed text must fit its zeroed place exactly: the inner body is 48 bytes (35 up to the
  // session id, 4 suites, 2 compression, 7 extensions), plus the AEAD tag.
  const size_t payload = inner_body.size() + kAeadTagSize;

  std::optional<ech::Acceptance> accepted;
  // The first offer carries the encapsulated key, from which the server sets up its own context.
  auto first = open(accepted, outer_hello(ech::OuterExtension(suite, 5, sender.enc, payload), true));
  ASSERT_TRUE(std::holds_alternative<Bytes>(first));
  ASSERT_TRUE(accepted);

  // Refused before anything is opened, so the server's context stays where it was.
  struct Case {
    const char* name;
    std::optional<Bytes> offer;
    AlertCode alert;
  } cases[] = {
      {"the offer dropped", std::nullopt, AlertCode::kMissingExtension},
      {"another configuration", ech::OuterExtension(suite, 6, {}, payload), AlertCode::kIllegalParameter},
      {"another suite", ech::OuterExtension({1, 3}, 5, {}, payload), AlertCode::kIllegalParameter},
      {"a new encapsulation", ech::OuterExtension(suite, 5, sender.enc, payload), AlertCode::kIllegalParameter},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Not sealed, so the sender's count does not move either, and the valid hello after the loop
    // still finds both sides at the same position.
    auto result = open(accepted, outer_hello(tc.offer, false));
    ASSERT_TRUE(std::holds_alternative<Fault>(result));
    EXPECT_EQ(std::get<Fault>(result).alert, tc.alert) << std::get<Fault>(result).text;
  }
  // The right second hello opens under the first context.
  auto second = open(accepted, outer_hello(ech::OuterExtension(suite, 5, {}, payload), true));
  ASSERT_TRUE(std::holds_alternative<Bytes>(second));
  auto inner = ParseClientHello(ByteView(std::get<Bytes>(second)).subspan(4));
  ASSERT_TRUE(inner);
  EXPECT_TRUE(EqualBytes(inner->session_id, Bytes(32, 3))) << "the session id comes from the outer hello";
  // A payload that does not open under the context.
  auto broken = open(accepted, outer_hello(ech::OuterExtension(suite, 5, {}, payload), true, true));
  ASSERT_TRUE(std::holds_alternative<Fault>(broken));
  EXPECT_EQ(std::get<Fault>(broken).alert, AlertCode::kDecryptError);
}

}  // namespace
}  // namespace ferrox::component::tls::engine
