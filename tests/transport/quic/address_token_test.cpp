// Address-validation tokens: the client's store and its limits, and a server that counts a client's
// address as validated only when it comes back with a token this server handed out.
#include <gtest/gtest.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include "common/net/udp_conn.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "transport/hysteria/hysteria_fixture.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {
namespace {

using testing::CoRunner;

std::vector<uint8_t> T(uint8_t b) { return {b}; }

TEST(QuicTokenStore, EachTokenOnceNewestFirstWithinItsLimits) {
  TokenStore store(2, 2);
  store.Put("a", T(1));
  store.Put("a", T(2));
  store.Put("a", T(3));  // the oldest of "a" makes room
  store.Put("b", T(4));
  EXPECT_EQ(store.Pop("a"), T(3));  // "a" is now used more recently than "b"
  store.Put("c", T(5));             // "b" makes room
  EXPECT_EQ(store.Pop("b"), std::nullopt);
  EXPECT_EQ(store.Pop("a"), T(2));
  EXPECT_EQ(store.Pop("a"), std::nullopt);
  EXPECT_EQ(store.Pop("c"), T(5));
  TokenStore none(0, 10);
  none.Put("a", T(1));
  EXPECT_EQ(none.Pop("a"), std::nullopt);
}

std::shared_ptr<common::net::UdpConn> TokenTestSocket(const Executor& ex) {
  auto pc = common::net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(pc.has_value());
  return *pc;
}

// Dials, echoes one stream (by which time the server's token has come), and tells whether the
// server counted the client's address as validated by a token.
Task<std::optional<bool>> DialOnce(ServerPtr server, ClientOptions o) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await Dial(TokenTestSocket(ex), server->LocalAddr(), std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (!c) co_return std::nullopt;
  auto s = co_await server->Accept();
  if (!s) co_return std::nullopt;
  common::runtime::Spawn(
      (*s)->GetExecutor(),
      [](ConnectionPtr conn) -> Task<void> {
        auto st = co_await conn->AcceptStream();
        if (st) co_await test::ServeEcho(*st, /*half_close=*/true);
      }(*s),
      "test echo");
  auto st = co_await (*c)->OpenStream();
  EXPECT_TRUE(st.has_value());
  if (st) co_await test::ExpectEcho(*st, 3, {}, 4 << 10);
  (*c)->Close();
  co_return (*s)->AddressValidatedByToken();
}

TEST(QuicTokenStore, ServerValidatesOnlyItsOwnTokens) {
  CoRunner run;
  hysteria::test_support::Pki pki;
  auto server = Server::Listen(TokenTestSocket(run.executor()), pki.Server("test"));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string origin = TokenOrigin("localhost", (*server)->LocalAddr().String());
  auto store = std::make_shared<TokenStore>(1, 10);
  auto forged = std::make_shared<TokenStore>(1, 10);
  forged->Put(origin, std::vector<uint8_t>(57, NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR));
  struct Case {
    const char* name;
    TokenStorePtr tokens;
    bool validated;
  } cases[] = {
      {"first dial: no token yet", store, false},
      {"second dial: the token of the first", store, true},
      {"third dial: the token of the second", store, true},
      {"a dial without a store", nullptr, false},
      {"a token the server never made", forged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = pki.Client("test");
    o.tokens = c.tokens;
    EXPECT_EQ(run.Run(DialOnce(*server, o), std::chrono::seconds(30)), std::optional<bool>(c.validated));
  }
  (*server)->Close();
}

}  // namespace
}  // namespace ferrox::transport::quic
