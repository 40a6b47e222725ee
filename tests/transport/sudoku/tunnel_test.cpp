// The HTTP tunnel's server over scripted connections (what it hands back, what it answers), its
// client-side target and mode rules, and one session driven by hand: the pushes reach the tunnel
// stream, the tunnel stream reaches the pull.
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "common/runtime/runtime.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;

// Drives TunnelServer with connections whose input is a fixed string and whose output is recorded.
// HandleConn takes one request and reports kPassThrough with a connection that replays the bytes,
// kDone once it has answered, or kStartTunnel with the tunnel stream. In a session, GET /session
// returns a token, POST /api/v1/upload with that token feeds the stream, GET /stream carries what
// the stream writes, and an upload with close=1 ends it. The server holds the session between
// these requests, so the same server must take them all.
constexpr std::string_view kKey = "tunnel test key";

std::string Drain(common::net::Conn& c) {
  CoRunner run;
  // The coroutine uses references held by a temporary closure. That is enough here, since the
  // temporary lives until Run has returned; a coroutine left running would outlive it.
  return run.Run([&]() -> Task<std::string> {
    std::string out;
    std::array<std::byte, 4096> buf;
    for (;;) {
      IoResult r = co_await c.Read(buf);
      // Bytes are taken before the error is looked at, so data that comes together with an error
      // is kept.
      out.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) co_return out;
    }
  }());
}

TEST(SudokuTunnel, ModesAndTargets) {
  // Blanks and case are ignored, and an unknown name, http2 here, falls back to legacy just as an
  // empty one does.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" Stream ", "stream"}, {"POLL", "poll"}, {"Auto", "auto"}, {"ws", "ws"}, {"", "legacy"},
           {"legacy", "legacy"}, {"http2", "legacy"}}) {
    EXPECT_EQ(NormalizeTunnelMode(in), want) << in;
  }
  struct Case {
    std::string_view server;
    bool tls;
    std::string_view override_host;
    std::string_view url_host, header_host, dial_host;
    uint16_t dial_port;
    std::string_view server_name;
  };
  // The override changes the URL, the header, the server name and, if it has one, the port, but
  // not the host that is dialled. The header leaves out the scheme's default port, 443 with TLS
  // and 80 without, while 8080 stays. An IPv6 address is bracketed in the URL and the header and
  // bare in the dialled host and server name.
  const Case cases[] = {
      {"192.0.2.1:443", true, "198.51.100.7:8443", "198.51.100.7:8443", "198.51.100.7:8443", "192.0.2.1", 8443,
       "198.51.100.7"},
      {"192.0.2.1:443", true, "198.51.100.7", "198.51.100.7:443", "198.51.100.7", "192.0.2.1", 443, "198.51.100.7"},
      {"[2001:db8::1]:80", false, "", "[2001:db8::1]:80", "[2001:db8::1]", "2001:db8::1", 80, "2001:db8::1"},
      {"127.0.0.1:8080", false, "cdn.example", "cdn.example:8080", "cdn.example:8080", "127.0.0.1", 8080,
       "cdn.example"},
  };
  for (const Case& c : cases) {
    auto t = NormalizeTunnelTarget(c.server, c.tls, c.override_host);
    ASSERT_TRUE(t.has_value()) << c.server;
    EXPECT_EQ(t->url_host, c.url_host);
    EXPECT_EQ(t->header_host, c.header_host);
    EXPECT_EQ(t->dial_host, c.dial_host);
    EXPECT_EQ(t->dial_port, c.dial_port);
    EXPECT_EQ(t->server_name, c.server_name);
  }
  EXPECT_TRUE(NormalizeTunnelTarget("192.0.2.1", false, "").error().Message().starts_with(
      "invalid server address \"192.0.2.1\": "));
}

// The token is signed for signed_path while the request line carries path, so a case can put the
// server's root in front or leave it out. A query goes directly before auth= and must end in an
// ampersand; extra must be whole header lines with their line ends. The time is the current one
// because a token is only good within a window.
std::string SignedRequest(std::string_view method, std::string_view path, std::string_view signed_path,
                          std::string_view mode, std::string_view query = "", std::string_view extra = "") {
  const std::string token = TunnelAuth::New(kKey)->Token(mode, method, signed_path, GetClock().Now().Unix());
  return fmt::format("{} {}?{}auth={} HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: {}\r\n{}\r\n", method, path, query,
                     token, mode, extra);
}

// What the server does with one request: what it hands back (and that connection's bytes), or
// what it answers.
TEST(SudokuTunnel, ServerClassifiesAndRefuses) {
  struct Case {
    std::string name;
    std::string server_mode;
    bool pass_through = false;
    std::string input;
    HandleResult want;
    std::string want_answer_start;  // kDone: the answer; kPassThrough: the replayed bytes
    bool want_rejected = false;
  };
  const std::string marked_no_token = "POST /edge/api/v1/upload?token=x HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: stream\r\n\r\n";
  // Refusals are answered with 404, except that a signed request for an unknown session gets 403;
  // with pass-through on, the connection is handed back with rejected set instead. The session
  // answer's Content-Length of 28 is token= plus a token of 22 characters.
  const Case cases[] = {
      {"raw bytes", "stream", false, "\x16\x03\x01zzzz", HandleResult::kPassThrough, "\x16\x03\x01zzzz"},
      {"short", "stream", false, "GE", HandleResult::kPassThrough, "GE"},
      {"request without marks", "stream", false, "GET / HTTP/1.1\r\nHost: h\r\n\r\nrest", HandleResult::kPassThrough,
       "GET / HTTP/1.1\r\nHost: h\r\n\r\nrest"},
      {"bad token", "stream", false, marked_no_token, HandleResult::kDone, "HTTP/1.1 404 Not Found\r\n"},
      {"bad token passed on", "stream", true, marked_no_token, HandleResult::kPassThrough, marked_no_token, true},
      {"legacy server", "legacy", false, SignedRequest("GET", "/edge/session", "/session", "stream"),
       HandleResult::kDone, "HTTP/1.1 404 Not Found\r\n"},
      {"kind the mode does not take", "poll", false, SignedRequest("GET", "/edge/session", "/session", "stream"),
       HandleResult::kDone, "HTTP/1.1 404 Not Found\r\n"},
      {"outside the root", "stream", false, SignedRequest("GET", "/session", "/session", "stream"),
       HandleResult::kDone, "HTTP/1.1 404 Not Found\r\n"},
      {"unknown session", "auto", false,
       SignedRequest("POST", "/edge/api/v1/upload", "/api/v1/upload", "poll", "token=nosuch&",
                     "Content-Length: 5\r\n") + "aGkK\n",
       HandleResult::kDone, "HTTP/1.1 403 Forbidden\r\n"},
      {"unknown session passed on", "auto", true,
       SignedRequest("GET", "/edge/stream", "/stream", "stream", "token=nosuch&"), HandleResult::kPassThrough, "GET ",
       true},
      {"session", "auto", false, SignedRequest("GET", "/edge/session", "/session", "stream"),
       HandleResult::kStartTunnel,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
       "no-cache\r\nContent-Length: 28\r\nConnection: close\r\n\r\ntoken="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TunnelServer::New({c.server_mode, "edge", std::string(kKey), {}, c.pass_through});
    CoRunner run;
    auto conn = std::make_shared<BytesConn>(run.executor(), c.input);
    Handled h = run.Run(server->HandleConn(conn));
    EXPECT_EQ(h.result, c.want);
    EXPECT_EQ(h.rejected, c.want_rejected);
    if (c.want == HandleResult::kPassThrough) {
      ASSERT_TRUE(h.conn);
      EXPECT_TRUE(Drain(*h.conn).starts_with(c.want_answer_start));
      // Nothing may have been written to a connection that is handed back, since whoever takes it
      // over has still to answer.
      EXPECT_EQ(conn->Written(), "");
    } else {
      EXPECT_TRUE(conn->Written().starts_with(c.want_answer_start)) << conn->Written();
    }
    if (c.want == HandleResult::kStartTunnel) {
      EXPECT_EQ(server->SessionCount(), 1u);
      ASSERT_TRUE(h.conn);
      h.conn->Close();
    }
  }
}

// One session by hand: a push's body reaches the tunnel stream, what the stream writes comes out
// of a pull as chunks, and close=1 ends the session.
TEST(SudokuTunnel, SessionPushPullAndClose) {
  for (std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    auto server = TunnelServer::New({mode, "", "", {}, false, std::chrono::milliseconds(200)});
    CoRunner run;
    auto open = std::make_shared<BytesConn>(run.executor(),
                                            "GET /session HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: " + mode + "\r\n\r\n");
    Handled h = run.Run(server->HandleConn(open));
    ASSERT_EQ(h.result, HandleResult::kStartTunnel);
    const std::string body = open->Written().substr(open->Written().find("\r\n\r\n") + 4);
    const std::string token = ParseAuthorizeResponse(body)->token;
    ASSERT_EQ(token.size(), 22u);
    // Poll mode sends base64 by the line: dXBs is upl and aW5r is ink, with empty lines and
    // leading blanks passed over. Stream mode sends the bytes as they are.
    const std::string payload = mode == "stream" ? "uplink" : "dXBs\n\n  aW5r\n";
    auto push = std::make_shared<BytesConn>(
        run.executor(), fmt::format("POST /api/v1/upload?token={} HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: {}\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    token, mode, payload.size(), payload));
    auto pull = std::make_shared<BytesConn>(
        run.executor(), fmt::format("GET /stream?token={} HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: {}\r\n\r\n", token, mode));
    std::string up;
    run.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // The push runs on the side while the loop below reads. The lambda captures nothing and
      // takes its pointers as parameters, which are copied into the coroutine's frame; captures
      // would die with the temporary lambda while the coroutine still runs.
      common::runtime::Spawn(ex, [](std::shared_ptr<TunnelServer> s, std::shared_ptr<BytesConn> c) -> Task<void> {
        co_await s->HandleConn(c);
      }(server, push));
      std::array<std::byte, 64> buf;
      // The uplink may come in pieces, so reading goes on until its 6 bytes are there or an error
      // ends it.
      while (up.size() < 6) {
        IoResult r = co_await h.conn->Read(buf);
        up.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) break;
      }
      common::runtime::Spawn(ex, [](common::net::ConnPtr c) -> Task<void> {
        co_await c->Write(std::string_view("down"));
      }(h.conn));
      co_await server->HandleConn(pull);  // ends after the pull's idle time
    }());
    EXPECT_EQ(up, "uplink");
    EXPECT_TRUE(push->Written().starts_with("HTTP/1.1 200 OK\r\n"));
    // In poll mode the four bytes become eight characters of base64 and a line feed, so the chunk
    // size is 9.
    const std::string chunk = mode == "stream" ? "4\r\ndown\r\n" : "9\r\nZG93bg==\n\r\n";
    EXPECT_NE(pull->Written().find(chunk), std::string::npos) << pull->Written();
    // An idle poll ends with an empty line, a chunk of one byte, before the closing chunk of size
    // 0; a stream has the closing chunk alone.
    EXPECT_TRUE(pull->Written().ends_with(mode == "stream" ? "\r\n0\r\n\r\n" : "1\r\n\n\r\n0\r\n\r\n"));

    auto close = std::make_shared<BytesConn>(
        run.executor(), fmt::format("POST /api/v1/upload?token={}&close=1&fin=1 HTTP/1.1\r\nHost: h\r\n"
                                    "X-Sudoku-Tunnel: {}\r\nContent-Length: 0\r\n\r\n",
                                    token, mode));
    run.Run(server->HandleConn(close));
    EXPECT_EQ(close->Written(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    EXPECT_EQ(server->SessionCount(), 0u);
    std::array<std::byte, 8> buf;
    // A session closed by request reads as a regular end on the tunnel stream, not as a failure.
    IoResult end = run.Run(h.conn->Read(buf));
    EXPECT_TRUE(end.err.IsEOF()) << end.err.Message();
  }
}

// A POST in stream mode that is no session request is a tunnel of its own: the request body is
// the uplink, the chunked response the downlink.
TEST(SudokuTunnel, FullDuplexStream) {
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
      "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
  struct Case {
    const char* what;
    std::string framing;  // the request's framing field
    std::string body;     // as it comes on the wire
    std::string uplink;   // what the tunnel stream reads
    std::string end;      // how its reading ends
  };
  // Chunk extension and trailer must not reach the stream, and a given length cuts off what
  // follows it. In the fourth case the hexadecimal size a announces 10 bytes but 3 arrive, and
  // those are still delivered before the error.
  const Case cases[] = {
      {"chunked, with an extension and a trailer", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nT: v\r\n\r\n", "hello world", "EOF"},
      {"of a given length", "Content-Length: 5\r\n", "hellotrailing", "hello", "EOF"},
      {"up to the end of the connection", "", "all of it", "all of it", "EOF"},
      {"chunk cut short", "Transfer-Encoding: chunked\r\n", "a\r\nhel", "hel", "unexpected EOF"},
      {"chunk size that is no number", "Transfer-Encoding: chunked\r\n", "zz\r\n", "", "malformed chunk size"},
  };
  auto server = TunnelServer::New({"stream", "", "", {}, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoRunner run;
    auto conn = std::make_shared<BytesConn>(
        run.executor(), "POST /api/v1/upload HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: stream\r\n" + c.framing +
                            "\r\n" + c.body);
    Handled h = run.Run(server->HandleConn(conn));
    ASSERT_EQ(h.result, HandleResult::kStartTunnel);
    std::string up;
    Error end;
    run.Run([&]() -> Task<void> {
      // Smaller than the chunks of 5 and 6 bytes, so a chunk has to survive being read in parts.
      std::array<std::byte, 4> buf;
      while (!end) {
        IoResult r = co_await h.conn->Read(buf);
        up.append(reinterpret_cast<const char*>(buf.data()), r.n);
        end = r.err;
      }
      // The downlink still works after the uplink has ended, even with an error: the same full
      // response is expected in each case.
      co_await h.conn->Write(std::string_view("down"));
      h.conn->Close();
      // The last chunk goes out behind the close.
      for (int i = 0; i < 2000 && !conn->Written().ends_with("0\r\n\r\n"); ++i) {
        // At most 2000 waits of 10 ms, about 20 seconds. Sleeping in the coroutine lets other work
        // on this context go on, which a blocking sleep would not.
        co_await SleepFor(std::chrono::milliseconds(10));
      }
    }());
    EXPECT_EQ(up, c.uplink);
    EXPECT_EQ(end.Message(), c.end);
    EXPECT_EQ(conn->Written(), std::string(kHead) + "4\r\ndown\r\n0\r\n\r\n");
  }

  CoRunner run;
  // Poll mode offers no such stream.
  auto poll = std::make_shared<BytesConn>(
      run.executor(), "POST /api/v1/upload HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: poll\r\nContent-Length: 0\r\n\r\n");
  run.Run(TunnelServer::New({"poll", "", "", {}, false})->HandleConn(poll));
  EXPECT_TRUE(poll->Written().starts_with("HTTP/1.1 400 Bad Request\r\n")) << poll->Written();
}

// A session's end lives in the server's table after the request that opened it, so it must not
// depend on the context that accepted that request: here the context is gone before the session
// expires and its end is dropped.
TEST(SudokuTunnel, SessionOutlivesTheAcceptingContext) {
  auto server = TunnelServer::New({.mode = "stream", .session_ttl = std::chrono::milliseconds(20)});
  {
    // A plain context in a block of its own, so that it is destroyed before the check at the end.
    asio::io_context io;
    auto open = std::make_shared<BytesConn>(io.get_executor(),
                                            "GET /session HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: stream\r\n\r\n");
    std::optional<Handled> h;
    // The lambda itself is passed, not the task it returns, so co_spawn keeps the closure and its
    // captures stay valid while the coroutine runs.
    asio::co_spawn(io, [&]() -> Task<void> { h = co_await server->HandleConn(open); }, asio::detached);
    // The context runs in slices of at most 50 ms, so the loop notices when h is set and gives up
    // after 10 seconds if the request hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!h && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->result, HandleResult::kStartTunnel);
    EXPECT_EQ(server->SessionCount(), 1u);
    if (h->conn) h->conn->Close();
  }
  // Nothing can run on io any more, so the count falls only if the expiry is carried out
  // elsewhere. It comes about 20 ms after the session's start with no request to trigger it, hence
  // the waiting.
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return server->SessionCount() == 0; }));
}

}  // namespace
}  // namespace ferrox::transport::sudoku::obfs::httpmask
