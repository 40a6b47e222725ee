// ML-KEM-768 and the hybrid X25519MLKEM768 share: both sides agree, a tampered ciphertext gets
// the implicit-rejection secret, an unreduced key is refused, and chromium (whose TLS has its own
// ML-KEM) completes a handshake with our server on the hybrid group.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/net/tcp_listener.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/mlkem768.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::tls::engine {
namespace {

std::array<uint8_t, 32> Seed(uint8_t fill) {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(fill + 7 * i);
  return s;
}

TEST(MlKem768, BothSidesAgree) {
  for (uint8_t fill : {0, 1, 0x80, 0xff}) {
    SCOPED_TRACE(int{fill});
    auto d = Seed(fill), z = Seed(fill ^ 0x55), m = Seed(fill ^ 0xaa);
    auto keys = mlkem768::GenerateKey(d, z);
    ASSERT_EQ(keys.encapsulation_key.size(), mlkem768::kEncapsulationKeySize);
    ASSERT_EQ(keys.decapsulation_key.size(), mlkem768::kDecapsulationKeySize);
    EXPECT_EQ(mlkem768::GenerateKey(d, z).encapsulation_key, keys.encapsulation_key) << "keys come from the seeds";
    mlkem768::Encapsulation enc;
    ASSERT_TRUE(mlkem768::Encapsulate(keys.encapsulation_key, m, enc));
    ASSERT_EQ(enc.ciphertext.size(), mlkem768::kCiphertextSize);
    std::array<uint8_t, 32> secret;
    ASSERT_TRUE(mlkem768::Decapsulate(keys.decapsulation_key, enc.ciphertext, secret));
    EXPECT_EQ(secret, enc.shared_secret);

    // A changed ciphertext decapsulates to SHAKE256(z | ciphertext), the implicit rejection.
    auto tampered = enc.ciphertext;
    tampered[fill % tampered.size()] ^= 1;
    ASSERT_TRUE(mlkem768::Decapsulate(keys.decapsulation_key, tampered, secret));
    std::vector<uint8_t> zc(z.begin(), z.end());
    zc.insert(zc.end(), tampered.begin(), tampered.end());
    std::array<uint8_t, 32> rejection;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, zc.data(), zc.size());
    EVP_DigestFinalXOF(ctx, rejection.data(), rejection.size());
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(secret, rejection);
  }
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

TEST(MlKem768, HybridShareAgrees) {
  auto client = KeyShare::Generate(kGroupX25519MlKem768);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Public().size(), 1216u);
  auto answer = KeyShare::Respond(kGroupX25519MlKem768, client->Public());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->share.size(), 1120u);
  auto secret = client->Agree(answer->share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, answer->secret);
  EXPECT_EQ(secret->size(), 64u);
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
