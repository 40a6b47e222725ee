// The HTTP client against a local nginx: HTTP/1.1 in the clear and HTTP/2 over TLS with the test
// CA. nginx's $connection (its connection serial number) in a response field tells which
// connection carried a request.
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp_listener.hpp"
#include "component/ca/cert_pool.hpp"
#include "component/http/client.hpp"
#include "component/http/server.hpp"
#include "component/http/transport.hpp"
#include "component/tls/config.hpp"
#include "component/tls/stream.hpp"
#include "fixture.hpp"
#include "peers.hpp"
#include "support/co_run.hpp"
#include "support/nginx.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::http {
namespace {

using testing::http::IoThread;

// Runs one nginx with a clear and a TLS port over the same files, so a test can repeat the same
// steps for both protocols by switching a flag.
class Nginx {
 public:
  Nginx(const test::TestCA& ca, const test::TempDir& dir)
      : server_(dir.Path()), plain_(server_.NewPort()), tls_(server_.NewPort()) {
    // The certificate files and the served files are written before Start, because the
    // configuration names them.
    auto leaf = ca.IssueLeaf();
    std::string chain = dir.Write("chain.pem", ca.ChainPem(leaf));
    std::string key = dir.Write("key.pem", leaf.key_pem);
    std::filesystem::create_directories(dir.Path() + "/www");
    dir.Write("www/file", File());
    // At the 1k per second set for /slow, this mebibyte takes about 1024 seconds, so a deadline or
    // cancel of a few hundred milliseconds always falls in the middle of the body.
    dir.Write("www/slow", std::string(1 << 20, 's'));
    // Doubled braces come out as single ones, since fmt takes single braces as argument places.
    // The high keepalive_requests stops nginx from retiring a connection by itself, which would
    // upset the checks on X-Conn. Compressing on the fly leaves the length unknown in advance, so
    // /gzip is sent in chunks over HTTP/1.1.
    server_.Start(fmt::format(R"(
  keepalive_requests 10000;
  server {{
    listen 127.0.0.1:{1}; listen 127.0.0.1:{2} ssl http2;
    ssl_certificate {3}; ssl_certificate_key {4};
    root {0}/www;
    add_header X-Conn $connection always;
    location = /hello {{ return 200 "hello\n"; }}
    location = /redirect {{ return 302 /hello; }}
    location = /loop {{ return 302 /loop; }}
    location = /gzip {{ gzip on; gzip_min_length 1; gzip_types *; try_files /file =404; }}
    location = /slow {{ limit_rate 1k; }}
  }}
)",
                              dir.Path(), plain_, tls_, chain, key));
  }

  static std::string File() {
    std::string body(200 * 1024, 0);
    // The ten letters repeat, and each block of 1000 bytes is shifted by its number modulo 7, so a
    // lost or misplaced piece shows. Byte 12345 is 'f' (12345 % 10 = 5) plus 12 % 7 = 5, which
    // gives 'k'.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>("abcdefghij"[i % 10] + i / 1000 % 7);
    return body;
  }
  bool Ready() const { return server_.Ready(); }
  std::string Url(bool tls, const std::string& path) const {
    return fmt::format("{}://localhost:{}{}", tls ? "https" : "http", tls ? tls_ : plain_, path);
  }

 private:
  // Must stay declared before the ports: members are initialized in order of declaration, and both
  // ports come from this object.
  test::Nginx server_;
  uint16_t plain_;
  uint16_t tls_;
};

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test has to check for a missing
  // server.
  void SetUp() override {
    nginx_ = std::make_unique<Nginx>(ca_, dir_);
    ASSERT_TRUE(nginx_->Ready()) << "nginx did not start";
  }

  // The dialer and the TLS settings are always replaced, whatever the caller passed; limits and
  // redirects stay as given. Only the test CA's root is put in the pool, so the https requests
  // depend on the chain nginx sends.
  ClientPtr NewClient(ClientOptions options = {}) {
    options.dial = DirectDial();
    auto tls = std::make_shared<component::tls::Config>();
    tls->root_cas = component::ca::CertPool::New();
    tls->root_cas->AddCert(ca_.Root().cert);
    options.tls = tls;
    return Client::New(std::move(options));
  }

  Result<Response> Get(const ClientPtr& client, std::string url, context::ContextPtr ctx = nullptr) {
    Request request;
    request.target = std::move(url);
    // Two layers can fail: Await gives no value when the time runs out, and the inner result
    // carries the client's own error. The first is turned into an error so that callers check one
    // thing.
    auto result = io_.Await(client->Do(ctx, std::move(request)));
    if (!result) return Error::New("no result");
    return *result;
  }

  // Call it only after the result was checked, since value() needs a response.
  static std::string Conn(const Result<Response>& r) {
    return std::string(r.value().headers.Get("x-conn").value_or(""));
  }

  // Destruction runs in reverse order: the I/O thread finishes first, then nginx stops, and only
  // then do the directory it serves and the CA go.
  test::TestCA ca_;
  test::TempDir dir_;
  std::unique_ptr<Nginx> nginx_;
  IoThread io_;
};

TEST_F(ClientTest, FetchesSizedAndChunkedBodiesOnKeptConnections) {
  auto client = NewClient();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTP/2 over TLS" : "HTTP/1.1");
    auto hello = Get(client, nginx_->Url(tls, "/hello"));
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello.value().status, 200u);
    EXPECT_EQ(hello.value().body, "hello\n");
    EXPECT_EQ(hello.value().version, tls ? kHttp2 : kHttp11);

    auto file = Get(client, nginx_->Url(tls, "/file"));
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file.value().body, Nginx::File());
    EXPECT_EQ(Conn(file), Conn(hello)) << "the connection was kept";

    // Built by hand because Get has no way to add a field. Since the caller asked for gzip itself,
    // the body must arrive still compressed, which the two gzip magic bytes below confirm.
    Request gz;
    gz.target = nginx_->Url(tls, "/gzip");
    gz.headers.Add("Accept-Encoding", "gzip");
    auto zipped = io_.Await(client->Do(nullptr, gz));
    ASSERT_TRUE(zipped && *zipped) << (zipped ? zipped->error().Message() : "");
    const Response& z = zipped->value();
    // HTTP/2 has its own framing and no transfer-encoding field, so this holds only in the clear.
    if (!tls) {
      EXPECT_EQ(z.headers.Get("transfer-encoding").value_or(""), "chunked");
    }
    EXPECT_EQ(z.headers.Get("content-encoding").value_or(""), "gzip");
    ASSERT_GT(z.body.size(), 2u);
    EXPECT_EQ(z.body.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(z.body.size(), Nginx::File().size());
  }
}

TEST_F(ClientTest, BodyLimitAndRedirectsAreTheCallersChoice) {
  ClientOptions limited;
  // The limit of 65536 bytes lies below the 204800 of /file and far above the six of /hello, so
  // one client shows both outcomes.
  limited.max_body_bytes = 64 * 1024;
  auto small = NewClient(limited);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    auto r = Get(small, nginx_->Url(tls, "/file"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("too large"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(Get(small, nginx_->Url(tls, "/hello"))) << "the client goes on";

    auto not_followed = Get(small, nginx_->Url(tls, "/redirect"));
    ASSERT_TRUE(not_followed) << not_followed.error().Message();
    EXPECT_EQ(not_followed.value().status, 302u);
  }
  ClientOptions following;
  following.max_redirects = 10;
  auto client = NewClient(following);
  auto followed = Get(client, nginx_->Url(false, "/redirect"));
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed.value().body, "hello\n");
  // /loop redirects to itself: the first request and ten followed redirects make eleven requests,
  // and the last 302 comes back as a response, not an error.
  auto loop = Get(client, nginx_->Url(false, "/loop"));
  ASSERT_TRUE(loop) << loop.error().Message();
  EXPECT_EQ(loop.value().status, 302u) << "the eleventh redirect is returned as it is";
}

TEST_F(ClientTest, ManyRequestsAtOnceShareOneHttp2Connection) {
  auto client = NewClient();
  // Opens the connection beforehand, so the burst finds it ready and there is a serial number to
  // compare with.
  auto first = Get(client, nginx_->Url(true, "/hello"));
  ASSERT_TRUE(first) << first.error().Message();
  // The closure is a named local because the coroutine reaches its captures through it, and so it
  // has to outlive the task.
  auto many = [&]() -> Task<std::vector<Result<Response>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<Result<Response>>> futures;
    for (int i = 0; i < 32; ++i) {
      Request request;
      request.target = nginx_->Url(true, i % 2 ? "/file" : "/hello");
      futures.push_back(asio::co_spawn(ex, client->Do(nullptr, request), asio::use_future));
    }
    std::vector<Result<Response>> out;
    asio::steady_timer timer(ex);
    for (auto& f : futures) {
      // This coroutine runs on the only I/O thread. A blocking wait would stop the very requests
      // it waits for, so it polls without waiting and gives the thread back for 5 ms at a time.
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Results are collected in the order of the requests, not of completion, so an odd index
      // below still means /file.
      out.push_back(f.get());
    }
    co_return out;
  };
  auto results = io_.Await(many());
  ASSERT_TRUE(results);
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r.value().body, i % 2 ? Nginx::File() : "hello\n");
    EXPECT_EQ(Conn(r), Conn(first));
  }
}

TEST_F(ClientTest, DeadlineAndCancelEndTheRequestNotTheClient) {
  auto client = NewClient();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    auto before = Get(client, nginx_->Url(tls, "/hello"));
    ASSERT_TRUE(before) << before.error().Message();

    auto [timed, cancel_timed] = context::WithTimeout(context::Context::Background(), std::chrono::milliseconds(300));
    auto late = Get(client, nginx_->Url(tls, "/slow"), timed);
    // Called ahead of the assertions, which may leave the test early.
    cancel_timed();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().IsKind(ErrorKind::kDeadlineExceeded)) << late.error().Message();

    auto [cancelled, cancel] = context::WithCancel(context::Context::Background());
    // Get blocks the test thread, so the cancel has to come from another one.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    auto stopped = Get(client, nginx_->Url(tls, "/slow"), cancelled);
    // Join before the first assertion: a failing ASSERT returns at once, and destroying a joinable
    // thread ends the whole program.
    canceller.join();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().IsKind(ErrorKind::kCanceled)) << stopped.error().Message();

    auto after = Get(client, nginx_->Url(tls, "/hello"));
    ASSERT_TRUE(after) << after.error().Message();
    // Over HTTP/1.1 the unread rest of /slow would stand before the next response, so the
    // connection cannot be used again. HTTP/2 can give up one stream and leave the others alone.
    if (tls) {
      EXPECT_EQ(Conn(after), Conn(before)) << "HTTP/2 resets the stream and keeps the connection";
    } else {
      EXPECT_NE(Conn(after), Conn(before)) << "a cut HTTP/1.1 connection is never pooled";
    }
  }
}

// HTTP/2 peers that complete TLS and then never answer: closing the transport must not wait for
// them, and the transport stays usable (the next request dials anew).
TEST(HttpClientClose, CloseTransportDoesNotWaitForASilentPeer) {
  test::TestCA ca;
  auto server_config = std::make_shared<component::tls::Config>();
  server_config->certificates = {ca.KeyPairOf(ca.IssueLeaf())};
  // Offering only h2 makes the client settle on HTTP/2.
  server_config->next_protos = {"h2"};
  // One promise per round, as each can be set only once. They are declared before the I/O thread
  // and so outlive it, which matters because the accept loop sets them from there.
  std::promise<void> arrived[2];
  std::promise<void> closed[2];
  IoThread io;
  auto listener = common::net::TcpListener::Listen(io.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(listener);
  uint16_t port = listener.value()->LocalEndpoint().port();
  ferrox::testing::Spawn(io.executor(), [&]() -> Task<void> {
    // Connections are served one after the other: the second is accepted only once the client has
    // dropped the first.
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await listener.value()->Accept();
      if (!conn) co_return;
      auto tls = component::tls::Stream::Server(conn.value(), server_config).value();
      co_await tls->Handshake();
      // Reads the client's preface and request and never writes. Through the TLS stream: its
      // handshake may already have read them off the socket.
      std::array<std::byte, 4096> buf;
      bool first = true;
      for (;;) {
        auto r = co_await tls->Read(buf);
        if (r.err) break;
        // The preface and request may take several reads, and setting a promise twice throws, so
        // only the first read reports.
        if (std::exchange(first, false)) arrived[i].set_value();
      }
      closed[i].set_value();
    }
  });

  ClientOptions options;
  options.dial = DirectDial();
  options.tls = std::make_shared<component::tls::Config>();
  options.tls->root_cas = component::ca::CertPool::New();
  options.tls->root_cas->AddCert(ca.Root().cert);
  auto client = Client::New(options);
  Request request;
  request.target = fmt::format("https://localhost:{}/never", port);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto pending = asio::co_spawn(io.executor(), client->Do(nullptr, request), asio::use_future);
    // Waits until bytes have reached the server, so that the close meets a request in flight and
    // not one still dialing.
    ASSERT_EQ(arrived[i].get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    CloseTransport(*client);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "http2: client connection force closed");
    // The peer's read must end too, which shows that the connection itself was dropped and not
    // just the waiting request.
    EXPECT_EQ(closed[i].get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  listener.value()->Close();
}

}  // namespace
}  // namespace ferrox::component::http
