// The HTTP/2 carrier through nginx as an HTTP/2 reverse proxy (TLS in front, cleartext HTTP/2 to our
// server) and straight to our server; the HTTP/1.1-obfuscation carrier's request and answer against a
// scripted peer and against our own server side.
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/ca/cert_pool.hpp"
#include "component/http/fixture.hpp"
#include "component/http/server.hpp"
#include "component/http/tls.hpp"
#include "component/tls/config.hpp"
#include "support/carrier_echo.hpp"
#include "support/co_run.hpp"
#include "support/h2_front.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"
#include "transport/h2/h2.hpp"

namespace ferrox::transport::h2 {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;

asio::ip::tcp::endpoint H2Loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

TEST(H2Carrier, EchoThroughNginxAndDirect) {
  FERROX_REQUIRE_PROGRAM("nginx");
  ferrox::testing::http::IoThread io;
  http::ServerOptions options;
  // Works on the options in place, so it has to run before they are passed to the server.
  ServeH2(options, "/tunnel", test::EchoHalfClosing);
  auto server = http::Server::New(
      [](http::Request) -> Task<http::Response> { co_return http::TextResponse(404, ""); }, options);
  auto listener = *net::TcpListener::Listen(io.executor(), H2Loopback(0));
  ferrox::testing::Spawn(io.executor(), server->Serve(listener));

  test::H2Front nginx;
  ASSERT_TRUE(nginx.Start(listener->LocalEndpoint().port()));
  uint16_t front = nginx.Port();
  auto roots = nginx.ClientTls();

  for (bool through_nginx : {true, false}) {
    SCOPED_TRACE(through_nginx ? "through nginx" : "direct");
    io.Await([&]() -> Task<bool> {
      auto ex = co_await asio::this_coro::executor;
      uint16_t port = through_nginx ? front : listener->LocalEndpoint().port();
      auto tcp = co_await net::TcpConn::Dial(ex, H2Loopback(port));
      EXPECT_TRUE(tcp);
      net::ConnPtr conn = *tcp;
      if (through_nginx) {
        auto secured = co_await http::detail::TlsClient(conn, http::detail::ClientTlsConfig(roots, "localhost", true));
        EXPECT_TRUE(secured) << secured.error().Message();
        // ASSERT_* expands to a plain return, which a coroutine cannot contain, so a failure that
        // would make the next lines invalid leaves by co_return.
        if (!secured) co_return false;
        EXPECT_EQ(secured->alpn, "h2");
        conn = secured->conn;
      }
      auto carried = co_await StreamH2Conn(nullptr, conn, H2Config{{"localhost"}, "/tunnel"});
      EXPECT_TRUE(carried) << carried.error().Message();
      if (carried) co_await test::ExpectHalfClosingEcho(*carried, 5, 4 << 20);
      co_return true;
    }(), std::chrono::seconds(60));
  }
  server->Close();
}

Task<std::pair<net::ConnPtr, net::ConnPtr>> H2SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = *net::TcpListener::Listen(ex, H2Loopback(0));
  // Both halves run at once and && waits for the two of them, giving the dialled and the accepted
  // end of the same connection. One pair is all that is needed, so the listener closes straight
  // after.
  auto [dialed, accepted] = co_await (net::TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
  listener->Close();
  co_return std::pair<net::ConnPtr, net::ConnPtr>{*dialed, *accepted};
}

TEST(HTTPObfsCarrier, RequestAndAnswerAsThePeerSeesThem) {
  struct Case {
    const char* what;
    HTTPConfig config;
    std::string request;  // the request head up to its body
    std::string answer;   // what the peer answers
    std::string read;     // what the client reads
  };
  const std::string ua = fmt::format("User-Agent: {}\r\n", http::kDefaultUserAgent);
  // An empty method becomes GET and an empty path list "/"; ":80" is appended to the host, with
  // brackets around an IPv6 address. A header with no values, X-None, produces no line. The second
  // answer ends its head with bare "\n\n", and "xy" must still come out as the body.
  const Case cases[] = {
      {"defaults", {"", "example.test", {}, {}},
       "GET / HTTP/1.1\r\nHost: example.test:80\r\n" + ua + "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\ndata", "data"},
      {"IPv6 host, method and path", {"POST", "::1", {"/p"}, {}},
       "POST /p HTTP/1.1\r\nHost: [::1]:80\r\n" + ua + "Content-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\n\nxy", "xy"},
      {"Host and other fields from the headers", {"", "example.test", {}, {{"Host", {"a.test"}}, {"Accept", {"*/*"}}, {"X-None", {}}}},
       "GET / HTTP/1.1\r\nHost: a.test:80\r\nAccept: */*\r\n" + ua + "Content-Length: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoRunner io;
    io.Run([&]() -> Task<void> {
      auto [client_side, server_side] = co_await H2SocketPair();
      auto carried = StreamHTTPConn(client_side, c.config);
      EXPECT_EQ((co_await carried->Write(std::string_view("hello"))).n, 5u);
      EXPECT_EQ((co_await carried->Write(std::string_view("raw"))).n, 3u);
      // Content-Length is 5 because it counts only the first write, "hello". The second write
      // follows with no head of its own, so 8 bytes come after the head.
      std::string expect = c.request + "helloraw";
      std::string seen(expect.size(), '\0');
      co_await net::ReadFull(*server_side, std::as_writable_bytes(std::span(seen)));
      EXPECT_EQ(seen, expect);
      co_await server_side->Write(c.answer);
      // Closing ends the answer for the client; without it the read loop below would keep waiting
      // for more.
      server_side->Close();
      std::string got;
      std::byte buf[64];
      for (;;) {
        auto r = co_await carried->Read(buf);
        // Bytes are kept before the error is looked at, so data returned together with the end of
        // the stream is not lost.
        got.append(reinterpret_cast<const char*>(buf), r.n);
        if (r.err) break;
      }
      EXPECT_EQ(got, c.read);
      carried->Close();
    }());
  }
}

TEST(HTTPObfsCarrier, EchoWithOurServerSide) {
  CoRunner io;
  io.Run([]() -> Task<void> {
    auto [client_side, server_side] = co_await H2SocketPair();
    auto ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited: the echo waits for bytes that the client sends only in the next
    // statement.
    ferrox::testing::Spawn(ex, test::EchoHalfClosing(StreamHTTPServerConn(server_side)));
    co_await test::ExpectHalfClosingEcho(StreamHTTPConn(client_side, HTTPConfig{"", "example.test", {}, {}}), 7,
                                         3 << 20);
  }());
}

}  // namespace
}  // namespace ferrox::transport::h2
