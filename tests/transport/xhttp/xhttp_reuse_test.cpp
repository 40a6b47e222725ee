// XHTTP client pooling and a download side of its own: how many connections the reuse limits make
// across streams, the pool's refusal when it is full, and a download that reaches the server by
// another way than the uploads.
#include "common/net/tcp_listener.hpp"
#include "component/http/fixture.hpp"
#include "component/http/server.hpp"
#include "support/h2_front.hpp"
#include "support/stream_echo.hpp"
#include "transport/xhttp/xhttp.hpp"

namespace ferrox::transport::xhttp {
namespace {

// A client's pooling is judged from outside, by counting the dials it asks for. CountingDial wraps
// the loopback dial with a shared counter, OneStream runs a stream from dial to close, and the
// tests compare the counter with what the limits allow. Streams run one after another, except
// where a test holds one open to fill the pool. ReuseServer echoes every stream through ReuseEcho,
// so each count also stands for streams that carried their data.
Task<void> ReuseEcho(net::ConnPtr c) {
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
}

class ReuseServer {
 public:
  explicit ReuseServer(Executor ex) {
    http::ServerOptions options;
    // Serve puts the XHTTP handling into the options, so it has to run before the server is made
    // from them.
    EXPECT_FALSE(Serve(options, Config{.path = "/x"}, ReuseEcho));
    server_ = http::Server::New([](http::Request) -> Task<http::Response> { co_return http::TextResponse(404, ""); },
                                options);
    listener_ = *net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ferrox::testing::Spawn(ex, server_->Serve(listener_));
  }
  ~ReuseServer() { server_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  http::ServerPtr server_;
  std::shared_ptr<net::TcpListener> listener_;
};

// A loopback dial that counts the connections it makes.
http::ConnDial CountingDial(uint16_t port, std::shared_ptr<std::atomic<int>> count) {
  // The counter is shared, so it lives as long as the client keeps this dial. It is atomic because
  // dials run on the loop's thread and the test thread reads the total.
  return [inner = test::LoopbackDial(port), count](const context::ContextPtr& ctx) -> Task<Result<net::ConnPtr>> {
    // Counted before the attempt, so a dial that fails is counted too.
    ++*count;
    co_return co_await inner(ctx);
  };
}

// Dials, echoes a little, and closes: the stream's connections go back to the pool.
Task<Error> OneStream(Client& client, uint32_t seed) {
  auto conn = co_await client.Dial();
  // A refused dial is returned as a value, leaving it to the caller to decide whether that is a
  // failure.
  if (!conn) co_return conn.error();
  co_await test::ExpectEcho(*conn, seed, {}, 4000);
  (*conn)->Close();
  co_return Error{};
}

TEST(XhttpReuse, LimitsDecideTheConnections) {
  ferrox::testing::http::IoThread io;
  ReuseServer server(io.executor());
  struct Case {
    const char* what;
    std::optional<ReuseConfig> reuse;
    int connections;  // after three streams, one after the other
  };
  // Three streams follow one another. A reuse limit of 1 allows the first use and one more, so
  // streams one and two share a connection and the third needs another: 2. One hand-out each gives
  // 3. With one connection and one stream at a time, the count stays at 1 without a refusal, since
  // each stream has ended before the next dials.
  const Case cases[] = {
      {"no pooling: connections of its own for every stream", std::nullopt, 3},
      {"no limits: one connection serves all", ReuseConfig{}, 1},
      {"one hand-out each", ReuseConfig{.h_max_request_times = "1"}, 3},
      {"reused once after the first", ReuseConfig{.c_max_reuse_times = "1"}, 2},
      {"a drawn reuse limit of 0 means none", ReuseConfig{.c_max_reuse_times = "0-0"}, 1},
      {"one at a time, one connection", ReuseConfig{.max_concurrency = "1", .max_connections = "1"}, 1},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts must be the same in both modes, so a limit may not depend on how a mode splits a
    // stream into requests.
    for (std::string mode : {"packet-up", "stream-one"}) {
      SCOPED_TRACE(mode);
      auto dials = std::make_shared<std::atomic<int>>(0);
      Config config{.host = "localhost", .path = "/x", .mode = mode, .reuse = c.reuse};
      auto client = Client::New(config, Dials{.dial = CountingDial(server.Port(), dials)});
      ASSERT_TRUE(client) << client.error().Message();
      io.Await([&]() -> Task<bool> {
        for (int i = 0; i < 3; ++i) {
          // A new seed per stream changes the payload, so bytes left over from an earlier stream
          // on the same connection would be noticed.
          const uint32_t this_seed = seed++;
          Error err = co_await OneStream(**client, this_seed);
          EXPECT_FALSE(err) << err.Message();
        }
        co_return true;
      }(), std::chrono::seconds(60));
      // Client and counter are new for each case and mode, so the total covers just these three
      // streams.
      EXPECT_EQ(dials->load(), c.connections);
      (*client)->Close();
    }
  }
}

TEST(XhttpReuse, FullPoolRefusesUntilAStreamEnds) {
  ferrox::testing::http::IoThread io;
  ReuseServer server(io.executor());
  auto dials = std::make_shared<std::atomic<int>>(0);
  Config config{.host = "localhost", .path = "/x", .mode = "packet-up",
                .reuse = ReuseConfig{.max_concurrency = "1", .max_connections = "1"}};
  auto client = Client::New(config, Dials{.dial = CountingDial(server.Port(), dials)});
  ASSERT_TRUE(client) << client.error().Message();
  io.Await([&]() -> Task<bool> {
    auto first = co_await (*client)->Dial();
    EXPECT_TRUE(first) << first.error().Message();
    if (!first) co_return false;
    // The first stream is still open and holds the only connection allowed. The dial must fail at
    // once: waiting for a free place would never end, because the first stream is closed further
    // down in this same coroutine.
    auto second = co_await (*client)->Dial();
    EXPECT_FALSE(second);
    if (!second) EXPECT_EQ(second.error().Message(), "manager: no available connection");
    // The refusal must leave the stream that is already open working.
    co_await test::ExpectEcho(*first, 7, {}, 4000);
    (*first)->Close();
    Error third = co_await OneStream(**client, 8);
    EXPECT_FALSE(third) << third.Message();
    co_return true;
  }(), std::chrono::seconds(60));
  // The refused dial opened nothing and the third stream took over the first one's connection, so
  // the total stays at 1.
  EXPECT_EQ(dials->load(), 1);
  (*client)->Close();
}

// The download request goes its own way (here a dial of its own to the same server, under a host
// of its own), the uploads the main way; pooled or not, every stream pairs them up. Unpooled, each
// stream opens its own connection on each way.
TEST(XhttpDownload, DownloadSideRidesItsOwnWay) {
  ferrox::testing::http::IoThread io;
  ReuseServer server(io.executor());
  uint32_t seed = 20;
  for (std::string mode : {"packet-up", "stream-up"}) {
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", mode, pooled ? "pooled" : "unpooled"));
      auto up = std::make_shared<std::atomic<int>>(0), down = std::make_shared<std::atomic<int>>(0);
      Config config{.host = "up.test", .path = "/x", .mode = mode};
      // Copied before reuse and download are set, so both sides share path and mode, and the
      // download side has no download side of its own.
      auto download = std::make_shared<Config>(config);
      download->host = "down.test";
      // Each side gets its own reuse settings; pooling only one of them would leave the other
      // opening a connection per stream.
      if (pooled) {
        config.reuse = ReuseConfig{};
        download->reuse = ReuseConfig{};
      }
      config.download = download;
      // The first dial serves the uploads and the second the downloads. Both go to the loopback
      // port, so the host names never need resolving.
      auto client = Client::New(config, Dials{.dial = CountingDial(server.Port(), up)},
                                Dials{.dial = CountingDial(server.Port(), down)});
      ASSERT_TRUE(client) << client.error().Message();
      io.Await([&]() -> Task<bool> {
        for (int i = 0; i < 2; ++i) {
          const uint32_t this_seed = seed++;
          Error err = co_await OneStream(**client, this_seed);
          EXPECT_FALSE(err) << err.Message();
        }
        co_return true;
      }(), std::chrono::seconds(60));
      // Two streams share one connection per way when pooled and open two per way when not. A
      // request sent the wrong way would add to the wrong counter.
      EXPECT_EQ(up->load(), pooled ? 1 : 2);
      EXPECT_EQ(down->load(), pooled ? 1 : 2);
      (*client)->Close();
    }
  }
}

TEST(XhttpReuse, SettingsRefused) {
  struct Case {
    const char* what;
    Config config;
    std::string error;
  };
  // The parameter is a copy, and it is copied again before its download is set, so the nested
  // settings stop at one level.
  auto with_download = [](Config c) {
    c.download = std::make_shared<Config>(c);
    return c;
  };
  // The range "2-1" is refused because it starts above its end. The last case asks for pooling on
  // the download side, while the call below passes a dial for the main way only.
  const Case cases[] = {
      {"bad concurrency", Config{.reuse = ReuseConfig{.max_concurrency = "2-1"}},
       "invalid max-concurrency: invalid range: 2-1"},
      {"bad reusable seconds", Config{.reuse = ReuseConfig{.h_max_reusable_secs = "x"}},
       "invalid h-max-reusable-secs: "},
      {"pooled download without a way", with_download(Config{.reuse = ReuseConfig{}}),
       "xhttp: download manager requires download transport maker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The port does not matter: the client is refused while it is being made, and no stream is
    // dialed.
    auto client = Client::New(c.config, Dials{.dial = test::LoopbackDial(1)});
    ASSERT_FALSE(client);
    // Only the beginning is compared, so the text after "invalid h-max-reusable-secs: " is left
    // open.
    EXPECT_TRUE(client.error().Message().starts_with(c.error)) << client.error().Message();
  }
}

}  // namespace
}  // namespace ferrox::transport::xhttp
