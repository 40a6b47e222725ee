// XHTTP: every mode between our client and our server, straight, and stream-one through nginx as a
// TLS HTTP/2 front end; the server's answers to requests that break the exchange; packets put back in order;
// and the settings texts both ends read.
#include <fstream>

#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "component/ca/cert_pool.hpp"
#include "component/http/fixture.hpp"
#include "component/http/h2_connector.hpp"
#include "component/http/server.hpp"
#include "component/tls/config.hpp"
#include "support/carrier_echo.hpp"
#include "support/h2_front.hpp"
#include "support/h2c_idle.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/test_verifier.hpp"
#include "transport/xhttp/xhttp.hpp"

namespace ferrox::transport::xhttp {
namespace {

// Runs the XHTTP client and server against each other over loopback and compares what comes back.
// In the echo tests a server hands each accepted stream to a coroutine that returns what it reads,
// a Client dials it in a chosen mode, and a seeded byte stream must arrive unchanged; the
// coroutines run on an IoThread while the test body blocks in Await. The server tests send
// hand-built requests instead, through an HTTP/2 connector, a raw socket or curl, so that they can
// break the order of download and posts. The settings test starts no server and checks parsing,
// defaults and the choice of mode.
asio::ip::tcp::endpoint XLoopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Echoes before it looks at the read error, because a read may deliver its last bytes together
// with the end of the stream. A failed write or an error from Read ends the loop, and the
// coroutine's own copy of the pointer keeps the connection alive until then.
Task<void> EchoToEnd(net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
}

// Dials `client` and expects `size` bytes from `seed` echoed unchanged.
void DialAndEcho(ferrox::testing::http::IoThread& io, Client& client, uint32_t seed, size_t size) {
  // ExpectEcho dereferences the connection, so a failed dial is reported and the echo skipped. The
  // coroutine captures by reference, which holds because Await blocks this function while it runs.
  io.Await([&]() -> Task<bool> {
    auto conn = co_await client.Dial();
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) co_await test::ExpectEcho(*conn, seed, {}, size);
    co_return true;
  }(), std::chrono::seconds(240));
}

// An HTTP server on a free loopback port that gives XHTTP streams to EchoToEnd and answers
// "fallback" to requests XHTTP does not claim, so a test can tell the two apart. Declare it after
// the IoThread: it is then destroyed first and closes the server while the executor still runs.
class XServer {
 public:
  // `idle`: the idle close of cleartext HTTP/2 connections in place of the server's own.
  XServer(Executor ex, Config config, Duration idle = {}) {
    http::ServerOptions options;
    // Serve installs XHTTP in the options, so it has to come before Server::New receives them. It
    // returns an Error, which is false on success.
    EXPECT_FALSE(Serve(options, std::move(config), EchoToEnd));
    // Checked before the override below, which would otherwise hide a changed default.
    EXPECT_EQ(options.h2c_idle_timeout, std::chrono::seconds(30));
    // Zero, the default argument, keeps the 30 seconds.
    if (idle > Duration::zero()) options.h2c_idle_timeout = idle;
    server_ = http::Server::New(
        [](http::Request) -> Task<http::Response> { co_return http::TextResponse(200, "fallback"); }, options);
    // Port 0 lets the system choose a free port; Port() reads the real one back from the listener.
    listener_ = *net::TcpListener::Listen(ex, XLoopback(0));
    ferrox::testing::Spawn(ex, server_->Serve(listener_));
  }
  ~XServer() { server_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  http::ServerPtr server_;
  std::shared_ptr<net::TcpListener> listener_;
};

TEST(XhttpModes, EveryModeAndStreamOneThroughNginx) {
  FERROX_REQUIRE_PROGRAM("nginx");
  ferrox::testing::http::IoThread io;
  XServer server(io.executor(), Config{.path = "/x"});
  test::H2Front nginx;
  ASSERT_TRUE(nginx.Start(server.Port()));
  uint16_t front = nginx.Port();
  auto roots = nginx.ClientTls();

  uint32_t seed = 1;
  // nginx's gRPC proxying holds an answer head until the first body byte, and the modes with a
  // download wait for that head before uploading: only stream-one crosses it.
  for (bool through_nginx : {false, true}) {
    for (std::string mode : {"stream-one", "stream-up", "packet-up", "auto"}) {
      if (through_nginx && mode != "stream-one") continue;
      SCOPED_TRACE(fmt::format("{} {}", mode, through_nginx ? "through nginx" : "straight"));
      // The client's path "x" and the server's "/x" both normalise to "/x/", so the two spellings
      // must meet. With posts of at most 100000 bytes, the 1 MiB of a packet-up run needs eleven
      // posts or more.
      Config config{.host = "localhost", .path = "x", .mode = mode, .sc_max_each_post_bytes = "50000-100000"};
      // The straight runs pass no TLS settings and speak cleartext HTTP/2; through nginx the
      // client needs settings that accept the front's certificate.
      auto client = Client::New(config, test::LoopbackDial(through_nginx ? front : server.Port()), through_nginx ? roots : nullptr);
      ASSERT_TRUE(client) << client.error().Message();
      DialAndEcho(io, **client, seed, 1 << 20);
      (*client)->Close();
      // A new seed gives the next run different bytes, so data left over from an earlier exchange
      // cannot pass for its echo.
      ++seed;
    }
  }
}

// Over HTTP/1.1 every mode streams both ways on connections of its own; packet-up also crosses nginx
// as a plain HTTP/1.1 reverse proxy (each post and the download on separate upstream connections,
// so a post may reach us before its download), with response buffering off and on.
TEST(XhttpModes, EveryModeOverHttp1AndPacketUpThroughNginx) {
  FERROX_REQUIRE_PROGRAM("nginx");
  ferrox::testing::http::IoThread io;
  XServer server(io.executor(), Config{.path = "/x"});
  test::Nginx nginx;
  const uint16_t unbuffered = nginx.NewPort(), buffered = nginx.NewPort();
  std::string fronts;
  // One nginx server block per buffering setting. The doubled braces come out of fmt as single
  // ones. client_max_body_size 0 lifts nginx's limit on request bodies, and the longer read
  // timeout keeps a quiet download from being cut at nginx's default of 60 seconds.
  for (auto [port, buffering] : {std::pair{unbuffered, "off"}, {buffered, "on"}}) {
    fronts += fmt::format(
        "server {{ listen 127.0.0.1:{}; client_max_body_size 0; location / {{ proxy_pass http://127.0.0.1:{};\n"
        "  proxy_http_version 1.1; proxy_buffering {}; proxy_read_timeout 120s; }} }}\n",
        port, server.Port(), buffering);
  }
  ASSERT_TRUE(nginx.Start(fronts));
  struct Case {
    std::string mode;
    uint16_t port;
    const char* via;
  };
  // The "auto" case is a packet-up run too: without REALITY and without a separate download, auto
  // resolves to packet-up, as SettingsTexts checks.
  const Case cases[] = {
      {"stream-one", server.Port(), "straight"}, {"stream-up", server.Port(), "straight"},
      {"packet-up", server.Port(), "straight"},  {"packet-up", unbuffered, "nginx, buffering off"},
      {"auto", buffered, "nginx, buffering on"},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.via));
    // Naming http/1.1 as the ALPN selects HTTP/1.1 even though no TLS is used. In packet-up, 16
    // MiB in posts of at most 400000 bytes makes at least 42 posts, enough for reordering between
    // connections to show.
    Config config{.host = "localhost", .path = "x", .mode = c.mode, .sc_max_each_post_bytes = "200000-400000",
                  .alpn = {"http/1.1"}};
    auto client = Client::New(config, test::LoopbackDial(c.port), nullptr);
    ASSERT_TRUE(client) << client.error().Message();
    DialAndEcho(io, **client, seed, 16 << 20);
    (*client)->Close();
    ++seed;
  }
}

// Over HTTP/3 every mode between our client and our server; the client's QUIC connection carries
// every exchange (packet-up's many short posts beside a download that streams all the while), and
// with pooling on a second dial after the first closed reuses it.
TEST(XhttpModes, EveryModeOverHttp3) {
  ferrox::testing::http::IoThread io;
  test::TestCA ca;
  const test::IssuedCert leaf = ca.IssueLeaf();
  // Binds a new socket at each call: the server takes one and every QUIC dial another.
  auto udp = [&] {
    return *net::UdpConn::Listen(io.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  };
  quic::ServerOptions server_options;
  server_options.alpn = {std::string(http::kAlpnH3)};
  server_options.cert_chain_pem = ca.ChainPem(leaf);
  server_options.key_pem = leaf.key_pem;
  auto server = quic::Server::Listen(udp(), server_options);
  ASSERT_TRUE(server) << server.error().Message();
  http::H3ServerOptions h3;
  h3.handler = [](http::Request) -> Task<http::Response> { co_return http::TextResponse(200, "fallback"); };
  // This ServeH3 only sets XHTTP up in the options; http::ServeH3 below serves the listener's
  // connections with them, so the order matters.
  ASSERT_FALSE(ServeH3(h3, Config{.path = "/x"}, EchoToEnd));
  ferrox::testing::Spawn(io.executor(), http::ServeH3(*server, h3));
  // Counts QUIC connections. The dial runs inside Await, so the count can be read once DialAndEcho
  // has returned.
  int dials = 0;
  QuicDial dial = [&](const context::ContextPtr&) -> Task<Result<quic::ConnectionPtr>> {
    ++dials;
    quic::ClientOptions o;
    o.alpn = {std::string(http::kAlpnH3)};
    o.server_name = "localhost";
    o.verify = quic::TrustingTestRoot(ca);
    co_return co_await quic::Dial(udp(), (*server)->LocalAddr(), o);
  };
  uint32_t seed = 200;
  for (std::string mode : {"packet-up", "stream-one", "stream-up", "auto"}) {
    SCOPED_TRACE(mode);
    // Every mode has a client of its own, so the count starts again with it.
    dials = 0;
    // Setting `reuse`, even with default values, is what turns pooling on.
    Config config{.host = "localhost", .path = "x", .mode = mode, .sc_max_each_post_bytes = "200000-400000",
                  .alpn = {"h3"}, .reuse = ReuseConfig{}};
    // No stream dial is given, since with h3 the client connects through the QuicDial in the last
    // argument; without that one New fails, as SettingsTexts checks.
    auto client = Client::New(config, nullptr, nullptr, nullptr, dial);
    ASSERT_TRUE(client) << client.error().Message();
    // The large run puts many exchanges on the connection; the small one dials the same client
    // again after the first stream has closed.
    for (size_t size : {size_t{16} << 20, size_t{1000}}) {
      DialAndEcho(io, **client, seed, size);
      ++seed;
    }
    // One QUIC connection for both sizes: a second would mean that the pool did not reuse the
    // first, or that packet-up opened more for its posts.
    EXPECT_EQ(dials, 1);
    (*client)->Close();
  }
  (*server)->Close();
}

TEST(XhttpServer, AnswersAndPacketOrder) {
  ferrox::testing::http::IoThread io;
  // A single number is a range with equal ends, so the limit is exactly 4 bytes: "abcd" passes and
  // "abcde" is refused.
  XServer server(io.executor(), Config{.host = "example.test", .path = "/x/", .sc_max_each_post_bytes = "4"});
  http::H2Connector connector(test::LoopbackDial(server.Port()), nullptr, "example.test");
  auto session = io.Await(connector.Session(nullptr));
  ASSERT_TRUE(session && *session);
  // The default host differs from the configured "example.test" in case and carries a port; the
  // matching must ignore both.
  auto post = [&](std::string method, std::string path, std::string body, std::string host = "Example.TEST:8080") {
    http::Request request;
    request.method = std::move(method);
    request.body = std::move(body);
    request.headers.Add("Host", host);
    auto r = io.Await((**session)->RoundTrip(context::Context::Background(), request, "http", host, path));
    EXPECT_TRUE(r && *r);
    return r && *r ? fmt::format("{} {}", (*r)->status, (*r)->body) : std::string("no answer");
  };
  struct Case {
    const char* what;
    std::string method, path, body, host;
    // Status, a space and the body. The body may begin with a number itself, hence "404 404 page
    // not found".
    std::string answer;
  };
  // A wrong host, method or number of path parts under /x/ is refused by XHTTP with 404 and does
  // not fall through; the request for /y is the one that reaches the fallback handler.
  const Case before[] = {
      {"post before the download", "POST", "/x/s1/0", "a", "", "400 unknown xhttp session\n"},
      {"stream upload before the download", "POST", "/x/s1", "a", "", "400 unknown xhttp session\n"},
      {"GET with two parts", "GET", "/x/s1/0", "", "", "404 404 page not found\n"},
      {"PUT", "PUT", "/x/s1", "a", "", "404 404 page not found\n"},
      {"another host", "POST", "/x/", "", "other.test", "404 404 page not found\n"},
      {"outside the base path", "GET", "/y", "", "", "200 fallback"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.what);
    // An empty host column means the default host of `post`.
    EXPECT_EQ(c.host.empty() ? post(c.method, c.path, c.body) : post(c.method, c.path, c.body, c.host), c.answer);
  }

  // A download opens the session; posts 1 and 2 wait for 0.
  http::Request get;
  get.method = "GET";
  // RoundTrip returns a complete body, and this one lasts as long as the session, so the download
  // is opened as a stream and read after the posts.
  auto download = io.Await((**session)->OpenStream(get, "http", "example.test", "/x/s1"));
  ASSERT_TRUE(download && *download);
  (**download)->CloseWrite();
  // Posts 1 and 2 must get their 200 while 0 is still missing. Since `post` waits for the answer,
  // a server that held it back until delivery would stall here before 0 was ever sent. The refused
  // post 5 must leave no trace in the order.
  const Case during[] = {
      {"sequence that is no number", "POST", "/x/s1/x", "a", "", "400 invalid xhttp seq\n"},
      {"body over the post size", "POST", "/x/s1/5", "abcde", "", "413 body too large\n"},
      {"second packet", "POST", "/x/s1/1", "efgh", "", "200 "},
      {"third packet", "POST", "/x/s1/2", "ij", "", "200 "},
      {"first packet, exactly the post size", "POST", "/x/s1/0", "abcd", "", "200 "},
  };
  for (const auto& c : during) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(c.method, c.path, c.body), c.answer);
  }
  auto echoed = io.Await([&]() -> Task<std::string> {
    std::string got(10, '\0');
    // Asks for exactly ten bytes, 4 + 4 + 2 from posts 0, 1 and 2, because the download stays open
    // and reading to its end would wait.
    auto r = co_await net::ReadFull(***download, std::as_writable_bytes(std::span(got)));
    EXPECT_FALSE(r.err) << r.err.Message();
    (**download)->Close();
    co_return got;
  }());
  EXPECT_EQ(echoed.value_or(""), "abcdefghij");
  connector.Close();

  // Over HTTP/1.1 a post over the size is refused whether its length is declared or not (chunked),
  // and the bytes of a post of exactly the size arrive in full.
  auto raw = [&](std::string request) {
    // Opens a new connection for each request and returns the status line, or the dial error's
    // text. The 20 second deadline lies below the 30 seconds of Await, so a silent server ends the
    // read first and the coroutine can close its socket.
    return io.Await([&]() -> Task<std::string> {
      auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, XLoopback(server.Port()));
      if (!c) co_return c.error().Message();
      (*c)->SetDeadline(net::DeadlineAfter(std::chrono::seconds(20)));
      co_await (*c)->Write(request);
      std::string got;
      std::vector<std::byte> buf(4096);
      for (;;) {
        auto r = co_await (*c)->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        // The blank line ends the response head, which is all that is compared; waiting for the
        // end could block on a connection kept alive.
        if (r.err || got.find("\r\n\r\n") != std::string::npos) break;
      }
      (*c)->Close();
      co_return got.substr(0, got.find("\r\n"));
    }(), std::chrono::seconds(30)).value_or("no answer");
  };
  // No download exists for s2, yet the post of 2 + 2 bytes gets 200: over HTTP/1.1 a post may come
  // before its download, where HTTP/2 answers 400. The two refused posts do not use up sequence 0,
  // which the accepted one uses after them.
  const std::pair<std::string, std::string> http1[] = {
      {"POST /x/s2/0 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 413 Payload Too Large"},
      {"POST /x/s2/0 HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /x/s2/0 HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"GET /x/s2/0 HTTP/1.1\r\nHost: example.test\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& [request, status] : http1) EXPECT_EQ(raw(request), status) << request;

  // Cleartext HTTP/2 by upgrade: curl's first request is answered as stream 1, the next one on the
  // same connection.
  FERROX_REQUIRE_PROGRAM("curl");
  const std::string url = fmt::format("http://127.0.0.1:{}/x/s3", server.Port());
  // --next resets curl's options, so the second request repeats them. The post to s3 is refused
  // for lack of a session, which shows that the upgraded request follows the HTTP/2 rule. The " 2"
  // after each body is the HTTP version curl reports.
  EXPECT_EQ(test::Shell(fmt::format("curl -sS --max-time 10 --http2 -H 'Host: example.test' -w ' %{{http_version}}\n' "
                                    "-d a {}/0 --next --http2 -H 'Host: example.test' -w ' %{{http_version}}' {}/0/1",
                                    url, url))
                .out,
            "unknown xhttp session\n 2\n404 page not found\n 2");
}

// A streaming upload that names a Referer gets runs of padding on its answer while it lasts.
// A cleartext HTTP/2 connection without an open stream is closed (GOAWAY, then the close) after the
// idle limit, by prior knowledge and after an upgrade; a stream-one exchange kept open across it
// goes on.
TEST(XhttpServer, IdleCleartextConnectionsClose) {
  FERROX_REQUIRE_PROGRAM("curl");
  ferrox::testing::http::IoThread io;
  XServer server(io.executor(), Config{.path = "/x"}, std::chrono::milliseconds(200));
  const std::string base = fmt::format("http://127.0.0.1:{}/", server.Port());
  // One count of connects per request: "11" means that the second request found the first
  // connection closed and had to open its own.
  EXPECT_EQ(test::ConnectsOfTwoRequests("--http2-prior-knowledge", base + "other"), "11");
  EXPECT_EQ(test::ConnectsOfTwoRequests("--http2", base + "other"), "11");
  // A post to the base path without a session id is stream-one. The second half of the upload
  // comes back too, so its open stream kept the connection past the idle limit.
  EXPECT_EQ(test::SlowUpload(base + "x/", "", "before", " after", 1), "before after1");
}

TEST(XhttpServer, StreamUploadAnswerCarriesPadding) {
  ferrox::testing::http::IoThread io;
  // "1" reads as the range 1-1, so the pause between runs of padding is fixed at one second.
  XServer server(io.executor(), Config{.path = "/x", .sc_stream_up_server_secs = "1"});
  http::H2Connector connector(test::LoopbackDial(server.Port()), nullptr, "localhost");
  auto got = io.Await([&]() -> Task<std::string> {
    auto session = co_await connector.Session(nullptr);
    if (!session) co_return session.error().Message();
    http::Request get;
    get.method = "GET";
    auto download = co_await (*session)->OpenStream(get, "http", "localhost", "/x/s1");
    if (!download) co_return download.error().Message();
    (*download)->CloseWrite();
    // The upload may start only once the download's head has arrived, since over HTTP/2 an upload
    // to an unknown session is answered with 400.
    if (auto head = co_await (*download)->ResponseHead(); !head || head->status != 200) co_return "no download";
    http::Request post;
    post.method = "POST";
    post.headers.Add("Referer", "https://localhost/x/?x_padding=XXXX");
    // A session id without a sequence number makes this the stream-up upload, whose answer stays
    // open beside it.
    auto upload = co_await (*session)->OpenStream(post, "http", "localhost", "/x/s1");
    if (!upload) co_return upload.error().Message();
    auto head = co_await (*upload)->ResponseHead();
    if (!head) co_return head.error().Message();
    // Two runs at least: the first at once, the next after the interval.
    std::string body;
    std::vector<std::byte> buf(4096);
    // A read error leaves the body short, which the final check reports as false.
    while (body.size() < 200) {
      auto r = co_await (*upload)->Read(buf);
      body.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    (*upload)->Close();
    (*download)->Close();
    // The length is tested as well, because an empty body also contains nothing but X.
    co_return fmt::format("{} {}", head->status, body.find_first_not_of('X') == std::string::npos && body.size() >= 200);
  }(), std::chrono::seconds(60));
  EXPECT_EQ(got.value_or("timed out"), "200 true");
  connector.Close();
}

TEST(XhttpConfig, SettingsTexts) {
  struct RangeCase {
    std::string text;
    std::string expect;  // "min-max" or the error
  };
  // Blank text takes the default, one number stands for both ends, and spaces or a plus sign are
  // accepted. "-5" splits at the dash into an empty first number, hence the empty quotes in its
  // error.
  const RangeCase ranges[] = {
      {"", "100-1000"},     {"  ", "100-1000"},  {"5", "5-5"},   {" 10 - 20 ", "10-20"}, {"+7", "7-7"},
      {"20-10", "invalid range: 20-10"}, {"1-2-3", "invalid range: 1-2-3"}, {"-5", "invalid number \"\""},
      {"x", "invalid number \"x\""},
  };
  for (const auto& c : ranges) {
    auto r = ParseRange(c.text, "100-1000");
    EXPECT_EQ(r ? fmt::format("{}-{}", r->min, r->max) : r.error().Message(), c.expect) << c.text;
  }
  EXPECT_EQ(Config{.sc_max_each_post_bytes = "0"}.GetNormalizedScMaxEachPostBytes().error().Message(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  // The check is on the upper end: a lower end of zero is accepted as long as the range reaches
  // above it.
  EXPECT_TRUE(Config{.sc_max_each_post_bytes = "0-100"}.GetNormalizedScMaxEachPostBytes());
  EXPECT_EQ(*Config{.x_padding_bytes = "0"}.RandomPadding(), "");
  EXPECT_EQ(*Config{.x_padding_bytes = "10"}.RandomPadding(), "XXXXXXXXXX");
  // The error names the setting in front of the parser's own text, so a user can find the wrong
  // entry.
  EXPECT_EQ(Config{.x_padding_bytes = "x"}.RandomPadding().error().Message(), "invalid x-padding-bytes: invalid number \"x\"");

  for (auto [path, base] : {std::pair<std::string, std::string>{"abc", "/abc/"}, {"", "/"}, {"/a/b/", "/a/b/"}}) {
    EXPECT_EQ(Config{.path = path}.BasePath(), base);
  }
  auto fields = Config{.headers = {{"user-agent", "A"}, {"x-empty", ""}, {"accept", ""}}}.RequestHeader();
  EXPECT_EQ(fields.Get("User-Agent"), "A");
  EXPECT_EQ(fields.Get("Accept"), "*/*");
  EXPECT_EQ(fields.Get("Pragma"), "no-cache");

  struct ModeCase {
    std::string mode;
    bool reality, download;
    std::string resolved;  // or the error
  };
  // Empty and "auto" mean the same: packet-up without REALITY; with it stream-one, or stream-up
  // when the download has settings of its own. A mode given by name is kept, and an unknown one
  // fails in New.
  const ModeCase modes[] = {
      {"", false, false, "packet-up"},
      {"auto", false, true, "packet-up"},
      {"", true, false, "stream-one"},
      {"auto", true, true, "stream-up"},
      {"packet-up", true, false, "packet-up"},
      {"stream-one", false, false, "stream-one"},
      {"other", false, false, "xhttp mode other is not implemented yet"},
  };
  for (const ModeCase& c : modes) {
    Config config{.mode = c.mode};
    if (c.download) config.download = std::make_shared<Config>();
    // The test makes clients but never dials them, so nothing has to listen on port 1.
    Dials dials{.dial = test::LoopbackDial(1)};
    auto client = Client::New(config, dials, dials, c.reality);
    EXPECT_EQ(client ? (*client)->Mode() : client.error().Message(), c.resolved)
        << c.mode << " reality=" << c.reality << " download=" << c.download;
  }
  // The missing QUIC dial is reported when the client is made, not at its first dial.
  EXPECT_EQ(Client::New(Config{.alpn = {"h3"}}, test::LoopbackDial(1), nullptr).error().Message(),
            "xhttp: HTTP/3 needs a QUIC dial");
}

}  // namespace
}  // namespace ferrox::transport::xhttp
