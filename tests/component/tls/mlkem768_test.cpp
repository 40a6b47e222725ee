// ML-KEM-768 and the hybrid X25519MLKEM768 share: both sides agree, a tampered ciphertext gets
// the implicit-rejection secret, an unreduced key is refused, and chromium (whose TLS has its own
// ML-KEM) completes a handshake with our server on the hybrid group. The same for the older
// round-3 Kyber and its X25519Kyber768Draft00 share, which our own pair completes.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/read_full.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/mlkem768.hpp"
#include "component/tls/engine/recipes.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls::engine {
namespace {

std::array<uint8_t, 32> Seed(uint8_t fill) {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(fill + 7 * i);
  return s;
}

std::array<uint8_t, 32> Shake256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

std::array<uint8_t, 32> Sha3(std::span<const uint8_t> in) {
  std::array<uint8_t, 32> out;
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha3_256(), nullptr);
  return out;
}

TEST(MlKem768, BothSidesAgree) {
  using mlkem768::Variant;
  for (Variant v : {Variant::kMlKem, Variant::kKyberRound3}) {
    for (uint8_t fill : {0, 1, 0x80, 0xff}) {
      SCOPED_TRACE(::testing::Message() << (v == Variant::kMlKem ? "ML-KEM " : "Kyber ") << int{fill});
      auto d = Seed(fill), z = Seed(fill ^ 0x55), m = Seed(fill ^ 0xaa);
      auto keys = mlkem768::GenerateKey(d, z, v);
      ASSERT_EQ(keys.encapsulation_key.size(), mlkem768::kEncapsulationKeySize);
      ASSERT_EQ(keys.decapsulation_key.size(), mlkem768::kDecapsulationKeySize);
      EXPECT_EQ(mlkem768::GenerateKey(d, z, v).encapsulation_key, keys.encapsulation_key) << "keys come from the seeds";
      mlkem768::Encapsulation enc;
      ASSERT_TRUE(mlkem768::Encapsulate(keys.encapsulation_key, m, enc, v));
      ASSERT_EQ(enc.ciphertext.size(), mlkem768::kCiphertextSize);
      std::array<uint8_t, 32> secret;
      ASSERT_TRUE(mlkem768::Decapsulate(keys.decapsulation_key, enc.ciphertext, secret, v));
      EXPECT_EQ(secret, enc.shared_secret);

      // A changed ciphertext gets the implicit rejection: SHAKE256(z | c) for ML-KEM,
      // SHAKE256(z | H(c)) for Kyber.
      auto tampered = enc.ciphertext;
      tampered[fill % tampered.size()] ^= 1;
      ASSERT_TRUE(mlkem768::Decapsulate(keys.decapsulation_key, tampered, secret, v));
      EXPECT_EQ(secret, v == Variant::kMlKem ? Shake256(z, tampered) : Shake256(z, Sha3(tampered)));
    }
  }
  // The two differ in key generation, encapsulation and the final secret: the same seeds give
  // other keys, and neither side of one decapsulates what the other sealed.
  auto ml = mlkem768::GenerateKey(Seed(1), Seed(2), Variant::kMlKem);
  auto ky = mlkem768::GenerateKey(Seed(1), Seed(2), Variant::kKyberRound3);
  EXPECT_NE(ml.encapsulation_key, ky.encapsulation_key);
  mlkem768::Encapsulation enc;
  ASSERT_TRUE(mlkem768::Encapsulate(ky.encapsulation_key, Seed(3), enc, Variant::kKyberRound3));
  std::array<uint8_t, 32> secret;
  ASSERT_TRUE(mlkem768::Decapsulate(ky.decapsulation_key, enc.ciphertext, secret, Variant::kMlKem));
  EXPECT_NE(secret, enc.shared_secret);
}

TEST(MlKem768, RefusesMalformedInput) {
  auto keys = mlkem768::GenerateKey(Seed(3), Seed(4));
  mlkem768::Encapsulation enc;
  // The first coefficient set to 4095, above q: the modulus check fails.
  auto unreduced = keys.encapsulation_key;
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  EXPECT_FALSE(mlkem768::Encapsulate(unreduced, Seed(5), enc));
  EXPECT_FALSE(mlkem768::Encapsulate(std::span(keys.encapsulation_key).first(1183), Seed(5), enc));
  std::array<uint8_t, 32> secret;
  EXPECT_FALSE(mlkem768::Decapsulate(keys.decapsulation_key, std::vector<uint8_t>(1087), secret));
}

TEST(MlKem768, HybridSharesAgreeInTheirGroupsOrder) {
  struct Case {
    uint16_t group;
    bool x25519_first;
  } cases[] = {{kGroupX25519MlKem768, false}, {kGroupX25519Kyber768, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.group);
    auto client = KeyShare::Generate(tc.group);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Public().size(), 1216u);
    auto answer = KeyShare::Respond(tc.group, client->Public());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->share.size(), 1120u);
    auto secret = client->Agree(answer->share);
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, answer->secret);
    ASSERT_EQ(secret->size(), 64u);
    // The X25519 part sits where the group puts it, in the shares and in the secret.
    ByteView server_x = tc.x25519_first ? ByteView(answer->share).first(32) : ByteView(answer->share).last(32);
    auto x = client->AgreeX25519(server_x);
    ASSERT_TRUE(x);
    EXPECT_TRUE(EqualBytes(*x, tc.x25519_first ? ByteView(*secret).first(32) : ByteView(*secret).last(32)));
  }
}

// Our client with the Chrome 115 recipe, which leads with the Kyber hybrid, and our server that
// takes only that group.
TEST(MlKem768, OurPairHandshakesOnTheKyberHybrid) {
  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  auto server_config = std::make_shared<Config>();
  server_config->certificates = {ca.KeyPairOf(leaf)};
  server_config->session_tickets_disabled = true;
  server_config->curve_preferences = {kGroupX25519Kyber768};
  auto client_config = std::make_shared<Config>();
  client_config->server_name = "localhost";
  client_config->insecure_skip_verify = true;
  Recipe recipe;
  ASSERT_TRUE(RecipeFor("Chrome", "115_PQ", 0, recipe));
  asio::io_context ioc;
  auto [a, b] = test::ConnectedPair(ioc);
  ASSERT_TRUE(a && b);
  auto client = *EngineStream::Client(a, client_config, recipe);
  auto server = *EngineStream::Server(b, server_config);
  Error client_err, server_err;
  std::string got;
  test::RunFor(ioc, [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto client_side = [&]() -> Task<void> {
      if ((client_err = co_await client->Handshake())) co_return;
      co_await client->Write("pq\n");
    };
    auto server_side = [&]() -> Task<void> {
      if ((server_err = co_await server->Handshake())) co_return;
      std::array<std::byte, 3> buf;
      IoResult r = co_await common::net::ReadFull(*server, buf);
      got.assign(reinterpret_cast<const char*>(buf.data()), r.n);
    };
    co_await (client_side() && server_side());
  }());
  client->Close();
  server->Close();
  ASSERT_FALSE(client_err) << test::Str(client_err);
  ASSERT_FALSE(server_err) << test::Str(server_err);
  EXPECT_EQ(got, "pq\n");
  EXPECT_EQ(client->State().key_exchange_group, kGroupX25519Kyber768);
  EXPECT_EQ(server->State().key_exchange_group, kGroupX25519Kyber768);
}

// Our TLS server on loopback, answering one HTTP request with the group of its key exchange.
TEST(MlKem768, ChromiumCompletesTheHybridHandshake) {
  FERROX_REQUIRE_PROGRAM("chromium");
  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  auto config = std::make_shared<Config>();
  config->certificates = {ca.KeyPairOf(leaf)};
  config->session_tickets_disabled = true;
  asio::io_context ioc;
  auto listener = common::net::TcpListener::Listen(ioc.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(listener);
  const uint16_t port = (*listener)->LocalEndpoint().port();
  std::atomic<int> hybrid{0};
  testing::Spawn(ioc, [l = *listener, config, &hybrid]() -> Task<void> {
    while (true) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto s = EngineStream::Server(*c, config);
      if (!s) continue;
      std::array<std::byte, 4096> buf;
      if ((co_await (*s)->Read(buf)).err) continue;
      const uint16_t group = (*s)->State().key_exchange_group;
      if (group == kGroupX25519MlKem768) ++hybrid;
      const std::string body = fmt::format("group {:04x}", group);
      co_await (*s)->Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                                       "Connection: close\r\n\r\n{}",
                                       body.size(), body));
      (*s)->Close();
    }
  });
  std::thread runner([&] { ioc.run(); });
  auto page = test::Shell(fmt::format(
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --ignore-certificate-errors --user-data-dir=$(mktemp -d) "
      "--dump-dom https://127.0.0.1:{}/ 2>/dev/null",
      port));
  asio::post(ioc, [l = *listener] { l->Close(); });
  ioc.stop();
  runner.join();
  EXPECT_NE(page.out.find("group 11ec"), std::string::npos) << page.out;
  EXPECT_GE(hybrid.load(), 1);
}

}  // namespace
}  // namespace ferrox::component::tls::engine
