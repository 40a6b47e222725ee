// Our client against our server over an in-memory pipe: several table sets and downlink kinds,
// data both ways after the key exchange; a replayed client hello refused; and probes without the
// key reported as suspicious with every byte they sent available for a fallback.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.hpp"
#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/utils/hash.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/tap_conn.hpp"
#include "transport/sudoku/crypto/ed25519.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/pair_configs.hpp"
#include "transport/sudoku/session_keys.hpp"

namespace ferrox::transport::sudoku {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::Bytes;
using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;
using ferrox::testing::TapConn;
using obfs::sudoku::TablePtr;
namespace net = common::net;
using namespace pair_test;

// The server side as its caller runs it: a failed handshake closes the connection.
Task<Result<std::pair<std::shared_ptr<crypto::RecordConn>, HandshakeMeta>>> Serve(net::ConnPtr raw,
                                                                                const ProtocolConfig* cfg) {
  auto r = co_await ServerHandshake(raw, cfg);
  if (!r) raw->Close();
  co_return r;
}

TEST(SudokuHandshake, ClientMeetsServerOverEveryTableSet) {
  const PairSetup setups[] = {
      {"one ascii table", "prefer_ascii", {}, {}},
      {"entropy, packed downlink", "prefer_entropy", {}, {}, false, "aes-128-gcm"},
      {"custom patterns, the client picks one", "prefer_entropy", {"xppvvvvx", "vvxppvvx"}, {"xppvvvvx", "vvxppvvx"}},
      {"ascii up, entropy down, several patterns", "up_ascii_down_entropy", {"xppvvvvx", "vvvvxppx"},
       {"xppvvvvx", "vvvvxppx"}},
      {"no record protection", "prefer_ascii", {}, {}, true, "none"},
  };
  for (const auto& s : setups) {
    auto [ccfg, scfg] = Configs(s);
    for (int round = 0; round < 3; ++round) {  // the client's random pick varies
      CoRunner run;
      run.Run([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [a, b] = net::deadline::Pipe(ex);
        auto [client, server] = co_await (ClientHandshake(a, &ccfg) && Serve(b, &scfg));
        if (!client || !server) {
          ADD_FAILURE() << s.name << ": " << (client ? "" : client.error().Message()) << " / "
                        << (server ? "" : server.error().Message());
          co_return;
        }
        auto& srv = server->first;
        EXPECT_EQ(server->second.user_hash, common::utils::HexString(KIPUserHashFromKey(kPrivate)));
        const std::string up = Payload(70000, 1), down = Payload(90001, 2);
        auto [sent_up, got_up] = co_await ((*client)->Write(up) && ReadN(*srv, up.size()));
        auto [sent_down, got_down] = co_await (srv->Write(down) && ReadN(**client, down.size()));
        EXPECT_EQ(got_up, up) << s.name;
        EXPECT_EQ(got_down, down) << s.name;
        (*client)->Close();
        srv->Close();
      }());
    }
  }
}

// Over real loopback sockets, with the packed downlink and several megabytes each way at once.
TEST(SudokuHandshake, LoopbackSocketsBothWaysAtOnce) {
  auto [ccfg, scfg] = Configs({"custom", "prefer_entropy", {"vvxppvvx"}, {"vvxppvvx"}, false, "aes-128-gcm"});
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = *net::TcpListener::Listen(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto [dialed, accepted] = co_await (net::TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
    listener->Close();
    CO_ASSERT(dialed.has_value() && accepted.has_value());
    auto [client, server] = co_await (ClientHandshake(*dialed, &ccfg) && Serve(*accepted, &scfg));
    CO_ASSERT(client.has_value() && server.has_value());
    auto& srv = server->first;
    const std::string up = Payload(3 << 20, 3), down = Payload(5 << 20, 4);
    auto [w1, w2, got_up, got_down] =
        co_await ((*client)->Write(up) && srv->Write(down) && ReadN(*srv, up.size()) && ReadN(**client, down.size()));
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
    (*client)->Close();
    srv->Close();
  }(), std::chrono::seconds(120));
}

TEST(SudokuHandshake, ReplayedHelloIsRefused) {
  auto [ccfg, scfg] = Configs({"ascii", "prefer_ascii", {}, {}});
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::deadline::Pipe(ex);
    auto tap = std::make_shared<TapConn>(a);
    auto [client, server] = co_await (ClientHandshake(tap, &ccfg) && Serve(b, &scfg));
    EXPECT_TRUE(client && server);
    const std::string hello = tap->sent;
    CO_ASSERT(!hello.empty());

    auto replayed = co_await ServerHandshake(std::make_shared<BytesConn>(ex, hello, 5), &scfg);
    CO_ASSERT(!replayed.has_value());
    EXPECT_EQ(replayed.error().Message(), "replay");
    const Suspicious* s = AsSuspicious(replayed.error());
    CO_ASSERT(s != nullptr);
    auto rec = s->recorded();
    // What the server read before it refused, in order: the whole hello, or its start when the tap
    // also caught bytes the client wrote after its handshake.
    const std::string recorded(rec.begin(), rec.end());
    EXPECT_FALSE(recorded.empty());
    EXPECT_TRUE(hello.starts_with(recorded)) << recorded.size() << " of " << hello.size() << " bytes";
  }());
}

TEST(SudokuHandshake, ProbesWithoutTheKeyAreSuspicious) {
  const std::string probe = "GET / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: curl/8\r\n\r\n";
  struct Case {
    std::string name;
    PairSetup setup;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"one table decodes straight away", {"one", "prefer_entropy", {}, {}}, "handshake read failed: "},
      // Probing rules tables out until one is left, which is then read unprobed.
      {"several tables probe", {"several", "prefer_entropy", {}, {"xppvvvvx", "vvxppvvx"}}, "handshake "},
  };
  for (const auto& c : cases) {
    auto [ccfg, scfg] = Configs(c.setup);
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto got = co_await ServerHandshake(std::make_shared<BytesConn>(ex, probe, 7), &scfg);
      if (got.has_value()) {
        ADD_FAILURE() << c.name;
        co_return;
      }
      EXPECT_TRUE(got.error().Message().starts_with(c.error_prefix)) << c.name << ": " << got.error().Message();
      const Suspicious* s = AsSuspicious(got.error());
      if (s == nullptr) {
        ADD_FAILURE() << c.name << ": not suspicious";
        co_return;
      }
      auto rec = s->recorded();
      EXPECT_TRUE(probe.starts_with(std::string(rec.begin(), rec.end()))) << c.name;
      EXPECT_FALSE(rec.empty()) << c.name;
    }());
  }

  // The legacy disguise: a head that starts like a request but is none is refused as suspicious;
  // with the disguise off, a client's head goes into probing and is recorded first.
  {
    auto [ccfg, scfg] = Configs({"legacy", "prefer_ascii", {}, {}});
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      const std::string bad = "POSTAL / HTTP/1.1\r\n\r\n";
      auto got = co_await ServerHandshake(std::make_shared<BytesConn>(ex, bad, 7), &scfg);
      CO_ASSERT(!got.has_value());
      EXPECT_EQ(got.error().Message(), "invalid http header: invalid method or garbage: POSTAL / HTTP/1.1");
      CO_ASSERT(AsSuspicious(got.error()) != nullptr);
      auto rec = AsSuspicious(got.error())->recorded();
      EXPECT_EQ(std::string(rec.begin(), rec.end()), bad);

      scfg.disable_http_mask = true;
      auto [a, b] = net::deadline::Pipe(ex);
      auto tap = std::make_shared<TapConn>(a);
      auto [client, srv] = co_await (ClientHandshake(tap, &ccfg) && Serve(b, &scfg));
      EXPECT_FALSE(client.has_value());
      CO_ASSERT(!srv.has_value() && AsSuspicious(srv.error()) != nullptr);
      rec = AsSuspicious(srv.error())->recorded();
      const std::string recorded(rec.begin(), rec.end());
      EXPECT_TRUE(recorded.starts_with("POST ") || recorded.starts_with("GET ")) << recorded.substr(0, 8);
      EXPECT_TRUE(tap->sent.starts_with(recorded));
    }());
  }

  // A client with another key fails the same way, with all it sent recorded.
  auto [ccfg, scfg] = Configs({"ascii", "prefer_ascii", {}, {}});
  ccfg.key = PrivateKey(static_cast<uint8_t>(std::stoi(kPrivate.substr(0, 2), nullptr, 16) + 1));
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::deadline::Pipe(ex);
    auto tap = std::make_shared<TapConn>(a);
    auto [client, srv] = co_await (ClientHandshake(tap, &ccfg) && Serve(b, &scfg));
    EXPECT_FALSE(client.has_value());
    CO_ASSERT(!srv.has_value());
    const Suspicious* s = AsSuspicious(srv.error());
    CO_ASSERT(s != nullptr);
    auto rec = s->recorded();
    EXPECT_FALSE(rec.empty());
    EXPECT_TRUE(tap->sent.starts_with(std::string(rec.begin(), rec.end())));  // all it read, in order
  }());
}

}  // namespace
}  // namespace ferrox::transport::sudoku
