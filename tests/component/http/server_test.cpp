// The HTTP server against curl over HTTP/1.1, cleartext HTTP/2 with prior knowledge or by upgrade
// and HTTP/2 over TLS, and against raw clients that break its limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "base/clock.hpp"

#include "common/net/tcp_listener.hpp"
#include "component/http/h2_session.hpp"
#include "component/http/server.hpp"
#include "component/tls/config.hpp"
#include "fixture.hpp"
#include "peers.hpp"
#include "support/co_run.hpp"
#include "support/h2c_idle.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::http {
namespace {

using testing::http::CommandResult;
using testing::http::IoThread;
using testing::http::RawExchange;
using testing::http::RunCommand;

enum class Mode { kHttp1, kH2c, kH2Tls };

// Echoes what the server made of the request: "/echo" answers the body, everything else a line
// describing the request.
Task<Response> Describe(Request request) {
  Response response;
  response.headers.Add("Content-Type", "text/plain");
  if (request.target == "/echo") {
    response.body = std::move(request.body);
  } else {
    response.body = fmt::format("{} {} {} {}", request.method, request.target, request.version, request.authority);
  }
  co_return response;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}, bool tls = false, Handler handler = Describe) {
    if (tls) {
      auto config = std::make_shared<component::tls::Config>();
      config->certificates = {ca_.KeyPairOf(leaf_)};
      options.tls = config;
      tls_ = true;
    }
    server_ = Server::New(std::move(handler), std::move(options));
    auto listener = common::net::TcpListener::Listen(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(listener) << listener.error().Message();
    port_ = listener.value()->LocalEndpoint().port();
    ferrox::testing::Spawn(io_.executor(), server_->Serve(listener.value()));
  }
  void TearDown() override {
    if (server_) server_->Close();
  }

  // curl in `mode`; the reply's body followed by a last line "<status> <version>".
  CommandResult Curl(Mode mode, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code} %{http_version}"};
    std::string url;
    switch (mode) {
      case Mode::kHttp1:
        argv.push_back("--http1.1");
        break;
      case Mode::kH2c:
        argv.push_back("--http2-prior-knowledge");
        break;
      case Mode::kH2Tls:
        argv.insert(argv.end(), {"--http2", "--cacert", root_file_});
        break;
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("{}://localhost:{}{}", mode == Mode::kH2Tls ? "https" : "http", port_, path));
    return RunCommand(argv);
  }

  test::TestCA ca_;
  test::IssuedCert leaf_ = ca_.IssueLeaf();
  test::TempDir dir_;
  std::string root_file_ = dir_.Write("root.pem", ca_.Root().cert_pem);
  IoThread io_;
  ServerPtr server_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

const std::pair<Mode, const char*> kModes[] = {{Mode::kHttp1, "1.1"}, {Mode::kH2c, "2"}, {Mode::kH2Tls, "2"}};

TEST_F(ServerTest, CurlIsServedOverEveryVersion) {
  for (auto [mode, version] : kModes) {
    SCOPED_TRACE(version);
    TearDown();
    Start({}, mode == Mode::kH2Tls);
    std::string http_version = mode == Mode::kHttp1 ? "11" : "20";
    CommandResult get = Curl(mode, "/a?b=c");
    EXPECT_EQ(get.out, fmt::format("GET /a?b=c {} localhost:{}\n200 {}", http_version, port_, version));

    std::string body(100 * 1024, 'x');
    for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
    std::string file = dir_.Write("body", body);
    CommandResult post = Curl(mode, "/echo", {"--data-binary", "@" + file});
    EXPECT_EQ(post.out, body + "\n200 " + version);

    // HEAD: the length of the body that a GET would get, and no body.
    CommandResult head = Curl(mode, "/x", {"-I"});
    std::string lower = head.out;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t would_be = fmt::format("HEAD /x {} localhost:{}", http_version, port_).size();
    EXPECT_NE(lower.find(fmt::format("content-length: {}\r\n", would_be)), std::string::npos) << head.out;
    EXPECT_TRUE(head.out.ends_with("\r\n\n200 " + std::string(version))) << head.out;
  }
  // Persistent HTTP/1.1 connections: the second request reuses the first connection.
  TearDown();
  Start();
  CommandResult both =
      RunCommand({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}",
                  fmt::format("http://127.0.0.1:{}/1", port_), fmt::format("http://127.0.0.1:{}/2", port_)});
  EXPECT_EQ(both.out, "10");
}

TEST_F(ServerTest, OversizedHeadAndBodyAreRefusedAndTheConnectionClosed) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  options.max_body_bytes = 8192;
  std::string big_field = "X-Big: " + std::string(6000, 'h');
  std::string big_body(20000, 'b');

  Start(options);
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"head", "GET / HTTP/1.1\r\nHost: a\r\n" + big_field + "\r\n\r\n", "HTTP/1.1 431 "},
      {"sized body",
       fmt::format("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", big_body.size(), big_body),
       "HTTP/1.1 413 "},
      {"chunked body",
       fmt::format("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                   big_body.size(), big_body),
       "HTTP/1.1 413 "},
      {"malformed", "GET / HTTP/1.1\r\nHost a\r\n\r\n", "HTTP/1.1 400 "},
      // Framing that never ends counts against the body limit as it arrives.
      {"endless chunk extension",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + std::string(100000, 'e'),
       "HTTP/1.1 413 "},
      {"endless trailer",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(100000, 't'),
       "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = RawExchange(port_, c.request);
    EXPECT_TRUE(reply.data.starts_with(c.status_line)) << reply.data;
    EXPECT_TRUE(reply.closed);
  }

  for (auto [mode, version] : {kModes[1], kModes[2]}) {
    SCOPED_TRACE(version);
    TearDown();
    Start(options, mode == Mode::kH2Tls);
    EXPECT_TRUE(Curl(mode, "/", {"-H", big_field}).out.ends_with("\n431 2"));
    std::string file = dir_.Write("big", big_body);
    EXPECT_TRUE(Curl(mode, "/echo", {"--data-binary", "@" + file}).out.ends_with("\n413 2"));
  }
}

TEST_F(ServerTest, SlowClientIsCutWhileOthersAreServed) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  Start(options);
  // The head never completes: the server gives up on it.
  std::thread slow([this] {
    auto reply = RawExchange(port_, "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: 1", std::chrono::seconds(10));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data, "");
  });
  EXPECT_TRUE(Curl(Mode::kHttp1, "/fast").out.ends_with("\n200 1.1"));
  slow.join();
  // A connection that never sends a byte is cut as well, HTTP/2 preface or not.
  EXPECT_TRUE(RawExchange(port_, "", std::chrono::seconds(10)).closed);
  EXPECT_TRUE(RawExchange(port_, "PRI * HTTP/2.0\r\n", std::chrono::seconds(10)).closed);
}

// A keep-alive connection that has had one request answered and now idles; -1 on failure.
int IdleKeepAlive(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string_view request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string reply;
  char buf[1024];
  while (reply.find("GET / 11") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// True when the server closed `fd` (end of stream within the socket's receive limit).
bool ClosedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(ServerTest, ANewConnectionAtTheCapTakesTheLongestIdlePlace) {
  ServerOptions options;
  options.max_connections = 3;
  Start(options);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(IdleKeepAlive(port_));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_TRUE(Curl(Mode::kHttp1, "/fresh").out.ends_with("\n200 1.1"));
  EXPECT_TRUE(ClosedByServer(idle[0]));
  // Full again: the next oldest makes room for the next newcomer, over HTTP/2 as well.
  idle.push_back(IdleKeepAlive(port_));
  ASSERT_GE(idle.back(), 0);
  EXPECT_TRUE(Curl(Mode::kH2c, "/fresh").out.ends_with("\n200 2"));
  EXPECT_TRUE(ClosedByServer(idle[1]));
  for (int fd : idle) ::close(fd);
}

TEST_F(ServerTest, ConnectAndUpgradeLeaveHttpWithTheBytesReadPastTheHead) {
  ServerOptions options;
  options.takeover = [](Takeover t) -> Task<void> {
    std::string rest(reinterpret_cast<const char*>(t.rest.data()), t.rest.size());
    co_await t.conn->Write(fmt::format("HTTP/1.1 200 OK\r\n\r\n{} {} [{}]", t.request.method, t.request.target, rest));
    t.conn->Close();
  };
  Start(options);
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nhello", "CONNECT example.com:443 [hello]"},
      {"GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET http://example.com/x []"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x7f",
       "GET /ws [\x81\x7f]"},
  };
  for (const Case& c : cases) {
    auto reply = RawExchange(port_, c.request);
    EXPECT_EQ(reply.data, "HTTP/1.1 200 OK\r\n\r\n" + c.want);
  }
  // An ordinary request on the same server still goes to the handler.
  EXPECT_TRUE(Curl(Mode::kHttp1, "/plain").out.starts_with("GET /plain 11"));
}

TEST_F(ServerTest, H2cUpgradeAnswersTheRequestAsStreamOne) {
  ServerOptions options;
  options.h2c_upgrade = true;
  options.takeover = [](Takeover t) -> Task<void> {
    co_await t.conn->Write(std::string_view("HTTP/1.1 200 OK\r\n\r\ntaken"));
    t.conn->Close();
  };
  Start(options);
  // curl asks for the upgrade on its first request; the later ones ride the same HTTP/2 connection.
  std::string file = dir_.Write("body", std::string(100 * 1024, 'u'));
  for (const std::vector<std::string>& first : {std::vector<std::string>{}, {"--data-binary", "@" + file}}) {
    std::vector<std::string> argv = {
        "curl", "-sS", "--max-time", "10", "--http2", "-w", "\n%{http_code} %{http_version} "};
    argv.insert(argv.end(), first.begin(), first.end());
    argv.push_back(fmt::format("http://localhost:{}/{}", port_, first.empty() ? "a" : "echo"));
    argv.insert(argv.end(), {"--next", "--http2", "-w", "\n%{http_code} %{http_version} %{num_connects}",
                             fmt::format("http://localhost:{}/b", port_)});
    std::string want = first.empty() ? fmt::format("GET /a 20 localhost:{}", port_) : std::string(100 * 1024, 'u');
    EXPECT_EQ(RunCommand(argv).out, fmt::format("{}\n200 2 GET /b 20 localhost:{}\n200 2 0", want, port_));
  }

  // What is not a well-formed upgrade to h2c stays HTTP/1.1 (here: leaves through the takeover);
  // settings HTTP/2 cannot take are refused.
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* reply;
  };
  const Case cases[] = {
      {"no settings", head + "\r\n", "HTTP/1.1 200 OK\r\n\r\ntaken"},
      {"two settings", head + "HTTP2-Settings: \r\nHTTP2-Settings: \r\n\r\n", "HTTP/1.1 200 OK\r\n\r\ntaken"},
      {"settings not base64url", head + "HTTP2-Settings: AA/A\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\ntaken"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n", "HTTP/1.1 200 OK\r\n\r\ntaken"},
      {"settings of a bad length", head + "HTTP2-Settings: AAMA\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Upgraded, then refused as HTTP/2 refuses such a SETTINGS frame (GOAWAY).
      {"settings out of range", head + "HTTP2-Settings: AAIAAAAC\r\n\r\n", "HTTP/1.1 101 Switching Protocols\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = RawExchange(port_, c.request);
    EXPECT_TRUE(reply.data.starts_with(c.reply)) << reply.data;
    EXPECT_TRUE(reply.closed);
  }

  // Without the option the request is served as it came.
  TearDown();
  Start();
  EXPECT_EQ(RunCommand({"curl", "-sS", "--max-time", "10", "--http2", "-w", "\n%{http_version}",
                        fmt::format("http://localhost:{}/a", port_)})
                .out,
            fmt::format("GET /a 11 localhost:{}\n1.1", port_));
}

// The frames in `wire` (what an HTTP/2 server sent): type and, for a GOAWAY, its error code.
std::vector<std::pair<int, uint32_t>> H2Frames(std::string_view wire) {
  std::vector<std::pair<int, uint32_t>> frames;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(wire[i])); };
  for (size_t at = 0; at + 9 <= wire.size();) {
    const size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    if (at + 9 + length > wire.size()) break;
    const int type = static_cast<int>(byte(at + 3));
    uint32_t code = 0;
    if (type == 7 && length >= 8) code = byte(at + 13) << 24 | byte(at + 14) << 16 | byte(at + 15) << 8 | byte(at + 16);
    frames.emplace_back(type, code);
    at += 9 + length;
  }
  return frames;
}

TEST_F(ServerTest, H2cIdleCloseEndsConnectionsWithoutAnOpenStream) {
  ServerOptions options;
  options.h2c_upgrade = true;
  options.h2c_idle_timeout = std::chrono::milliseconds(200);
  Start(options);
  // Counted from the last stream, not the last frame: a client that keeps sending PINGs but opens no
  // stream gets a GOAWAY without error, then the close.
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9), ping(
                                                             "\0\0\x08\x06\0\0\0\0\0"
                                                             "12345678",
                                                             17);
  auto reply = RawExchange(port_, std::string(detail::kH2Preface) + settings + ping, std::chrono::seconds(10), ping);
  EXPECT_TRUE(reply.closed);
  auto frames = H2Frames(reply.data);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (std::pair<int, uint32_t>{7, 0}));

  // curl's second request, a second after its first, finds the connection gone when HTTP/2 came
  // without ALPN; a TLS layer that agreed on "h2", ours or the caller's, keeps the general limits.
  struct Case {
    const char* what;
    bool tls;
    bool h2_by_alpn;
    Duration limit;
    std::string how;
    const char* connects;
  };
  const Case cases[] = {
      {"prior knowledge", false, false, std::chrono::milliseconds(200), "--http2-prior-knowledge", "11"},
      {"upgrade", false, false, std::chrono::milliseconds(200), "--http2", "11"},
      {"no limit", false, false, Duration::zero(), "--http2-prior-knowledge", "10"},
      {"ALPN", true, false, std::chrono::milliseconds(200), "--http2 --cacert " + root_file_, "10"},
      {"ALPN of the caller's TLS", false, true, std::chrono::milliseconds(200), "--http2-prior-knowledge", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    options.h2c_idle_timeout = c.limit;
    Start(options, c.tls);
    std::shared_ptr<common::net::TcpListener> own;
    if (c.h2_by_alpn) {
      // Connections served as a caller with a TLS layer of its own serves them.
      own = *common::net::TcpListener::Listen(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
      port_ = own->LocalEndpoint().port();
      ferrox::testing::Spawn(
          io_.executor(), [](ServerPtr server, std::shared_ptr<common::net::TcpListener> l) -> Task<void> {
            for (;;) {
              auto conn = co_await l->Accept();
              if (!conn) co_return;
              ferrox::testing::Spawn(co_await asio::this_coro::executor, server->ServeConn(*conn, true));
            }
          }(server_, own));
    }
    const std::string url = fmt::format("{}://localhost:{}/a", c.tls ? "https" : "http", port_);
    EXPECT_EQ(test::ConnectsOfTwoRequests(c.how, url), c.connects);
    if (own) own->Close();
  }
}

// A stream the client resets marks its request abandoned, so that a handler still working for it
// can stop; resets past the allowed burst end the connection with a GOAWAY.
TEST_F(ServerTest, ResetStreamsAreAbandonedAndRapidResetsGetAGoaway) {
  auto saw = std::make_shared<std::promise<bool>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  Handler waits = [saw, told](Request request) -> Task<Response> {
    for (int i = 0; i < 1000; ++i) {
      if (request.abandoned && request.abandoned->load()) break;
      co_await SleepFor(std::chrono::milliseconds(10));
    }
    if (!told->exchange(true)) saw->set_value(request.abandoned && request.abandoned->load());
    co_return TextResponse(200, "late\n");
  };
  ServerOptions options;
  options.stream_reset_burst = 3;
  options.stream_reset_rate = 1;
  Start(options, false, waits);

  auto frame = [](uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f = {0, 0, static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags)};
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
    return f + std::string(payload);
  };
  // GET /wait with HPACK literals on static-table names; each request ends with its head.
  const std::string head = std::string("\x82\x86\x04\x05/wait\x01\x09localhost", 20);
  std::string wire = std::string(detail::kH2Preface) + frame(4, 0, 0, "");
  for (uint32_t stream = 1; stream <= 11; stream += 2) {
    wire += frame(1, 0x5, stream, head) + frame(3, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  auto reply = RawExchange(port_, wire, std::chrono::seconds(10));
  EXPECT_TRUE(reply.closed);
  auto frames = H2Frames(reply.data);
  // A GOAWAY for the resets, not for a request head it could not read (COMPRESSION_ERROR, 9).
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.first == 7 && f.second != 9; }))
      << "six resets against a burst of three brought no GOAWAY";
  auto abandoned = saw->get_future();
  ASSERT_EQ(abandoned.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(abandoned.get()) << "the handler never learnt that its stream was reset";
}

}  // namespace
}  // namespace ferrox::component::http
