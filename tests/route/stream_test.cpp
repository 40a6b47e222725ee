// The live streams: WebSocket framing and handshake, traffic, memory and logs over a Python
// WebSocket client and as chunked JSON lines through curl, both also on HTTP/2 over TLS (curl's
// streamed body; a WebSocket by extended CONNECT from python3-h2), and a client that stops reading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "component/http/peers.hpp"
#include "component/tls/config.hpp"
#include "hub/route/stream.hpp"
#include "route_fixture.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::hub::route::testing {
namespace {

namespace fs = std::filesystem;

// Reads `count` messages from a WebSocket URL and prints them as received.
constexpr std::string_view kWsClient = R"(import asyncio, sys, websockets
async def main(url, count):
    async with websockets.connect(url, open_timeout=5, close_timeout=1) as ws:
        for _ in range(count):
            sys.stdout.write(await asyncio.wait_for(ws.recv(), 10))
            sys.stdout.flush()
asyncio.run(main(sys.argv[1], int(sys.argv[2])))
)";

// A WebSocket over HTTP/2 by extended CONNECT on TLS: prints the protocol ALPN agreed, the
// server's extended CONNECT setting, the answer's status, then `count` messages.
constexpr std::string_view kH2WsClient = R"(import socket, ssl, sys
import h2.connection, h2.config, h2.events, h2.settings
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
print("alpn", s.selected_alpn_protocol(), flush=True)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                           validate_outbound_headers=False))
c.initiate_connection()
s.sendall(c.data_to_send())
events = []
def pump(until):
    while not until():
        data = s.recv(65536)
        if not data:
            raise SystemExit("connection ended")
        for e in c.receive_data(data):
            events.append(e)
            if isinstance(e, h2.events.DataReceived):
                c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        s.sendall(c.data_to_send())
pump(lambda: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in events))
print("setting", c.remote_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL, 0), flush=True)
sid = c.get_next_available_stream_id()
c.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"), (":path", path),
                     (":authority", "127.0.0.1"), ("sec-websocket-version", "13")])
s.sendall(c.data_to_send())
pump(lambda: any(isinstance(e, h2.events.ResponseReceived) for e in events))
print("status", dict(next(e for e in events if isinstance(e, h2.events.ResponseReceived)).headers)[":status"], flush=True)
buf = b""
def frame():
    if len(buf) < 2:
        return None
    n, at = buf[1] & 0x7f, 2
    if n == 126:
        n, at = int.from_bytes(buf[2:4], "big"), 4
    elif n == 127:
        n, at = int.from_bytes(buf[2:10], "big"), 10
    return (buf[0], buf[at:at + n], at + n) if len(buf) >= at + n else None
for _ in range(count):
    while frame() is None:
        events.clear()
        pump(lambda: any(isinstance(e, (h2.events.DataReceived, h2.events.StreamEnded)) for e in events))
        buf += b"".join(e.data for e in events if isinstance(e, h2.events.DataReceived))
        if any(isinstance(e, h2.events.StreamEnded) for e in events) and frame() is None:
            raise SystemExit("stream ended")
    op, payload, used = frame()
    buf = buf[used:]
    print("message", hex(op), payload.decode().strip(), flush=True)
)";

// Rewrites the script at each call under a fixed name. The temporary stream is destroyed at the
// end of its statement, so the file is flushed and closed before the path is returned to be run.
std::string WsClientScript() {
  fs::path p = fs::path(::testing::TempDir()) / "route_ws_client.py";
  std::ofstream(p) << kWsClient;
  return p.string();
}

// The lines of a stream's body; curl's own note on the time limit that ended it is left out.
std::vector<std::string> Lines(std::string_view text) {
  // Splits at newlines and drops them. Blank lines are kept, a last line without a newline still
  // counts, and empty text gives an empty list.
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("curl: ")) out.push_back(line);
  }
  return out;
}

// Emits log records from a thread of its own until stopped, so that a stream that subscribes at
// some moment sees some of them.
class LogPump {
 public:
  // The thread is started in the constructor body, when both members are already initialised,
  // because it reads stop_ through this. Each round logs one record at each of three levels and
  // then sleeps 50 ms, which makes at most about 20 rounds a second.
  LogPump() {
    thread_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        log::Log(log::LogLevel::kInfo, "info-" + std::to_string(i));
        log::Log(log::LogLevel::kWarning, "warning-" + std::to_string(i));
        log::Log(log::LogLevel::kError, "error-<" + std::to_string(i) + ">");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // Set the flag before joining, or the join would never return. It may wait out one 50 ms sleep.
  // Destroying a thread that is still joinable would end the process.
  ~LogPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Atomic because the destructor writes it while the pump's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WsFrameTest, HeaderLengthForms) {
  struct Case {
    size_t size;
    std::string header;
  };
  // The sizes sit on both sides of each change of form. Up to 125 the length fits the second byte.
  // 126 gives the marker 7e and two big-endian bytes, 00 7e. 65535 is the last to fit these, as ff
  // ff, and 65536 gives the marker 7f and eight bytes ending in 01 00 00. Headers with zero bytes
  // need an explicit string length, since a bare literal would stop at the first zero.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  ferrox::testing::CoRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto conn = std::make_shared<ferrox::testing::BytesConn>(runner.executor(), "");
    std::string payload(c.size, 'x');
    // The connection and payload are passed as parameters and not captured, so the coroutine holds
    // its own copy of the pointer. The payload is a reference, which stays valid because Run
    // returns only with the result.
    Error err = runner.Run([](auto conn, std::string& payload) -> Task<Error> {
      co_return co_await WsWriteServerMessage(*conn, kWsOpText, payload);
    }(conn, payload));
    EXPECT_FALSE(err);
    // The exact comparison also shows that the frame is not masked: the header has no mask bit and
    // the payload follows unchanged.
    EXPECT_EQ(conn->Written(), c.header + payload);
  }
}

class StreamTest : public RouteFixture {
 protected:
  void SetUp() override {
    // Totals left by earlier tests in this process would make the records vary.
    tunnel::statistic::DefaultManager().ResetStatistic();
    ServeController();
  }
  std::string WsURL(std::string_view path) const { return "ws://127.0.0.1:" + std::to_string(Port()) + std::string(path); }
  // Returns the messages run together exactly as received, so line breaks in the result come from
  // the server. The script fails if the stream ends early or a message takes over 10 seconds, and
  // the status check then prints its output. The whole run may take 30 seconds.
  std::string RunWsClient(std::string_view path, int count) {
    auto r = ferrox::testing::http::RunCommand({"/usr/bin/python3", WsClientScript(), WsURL(path), std::to_string(count)},
                                               std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  // curl reading a stream for `seconds`, then cut by its own time limit.
  CurlReply CurlStream(std::string_view path, int seconds) {
    // With -N curl does not buffer its output, so records that arrive before the cut reach the
    // body. The cut gives curl a non-zero exit code, which is why callers look at the status and
    // the lines instead.
    return Curl({"-N", "--max-time", std::to_string(seconds), BaseURL() + std::string(path)});
  }
};

TEST_F(StreamTest, HandshakeRefusals) {
  // Upgrade is the second item of a list, so the server has to search the header's tokens and not
  // compare the whole value.
  const std::string upgrade = "Connection: keep-alive, Upgrade";
  // A well-formed key, so that the cases using it are refused for another reason.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    unsigned status;
    std::string body;
    // The Sec-WebSocket-Version the answer must carry, or empty where none is expected.
    std::string version_header;
  };
  // Some cases have more than one fault, which fixes the order of the checks. "No key" and
  // "Connection without upgrade" also lack a version, yet the answer must name the key or the
  // Connection header. A wrong version gets 426 along with the supported one, while an absent
  // version gets a plain 400.
  const std::vector<Case> cases = {
      {"no key", {"-H", upgrade}, 400, "handshake error: bad Sec-WebSocket-Key header", ""},
      {"short key", {"-H", upgrade, "-H", "Sec-WebSocket-Key: abc"}, 400, "handshake error: bad Sec-WebSocket-Key header", ""},
      {"old version", {"-H", upgrade, "-H", key, "-H", "Sec-WebSocket-Version: 8"}, 426,
       "handshake error: bad Sec-WebSocket-Version header", "13"},
      {"no version", {"-H", upgrade, "-H", key}, 400, "handshake error: bad Sec-WebSocket-Version header", ""},
      {"HTTP/1.0", {"-0", "-H", upgrade, "-H", key, "-H", "Sec-WebSocket-Version: 13"}, 505,
       "handshake error: bad HTTP protocol version", ""},
      {"Connection without upgrade", {"-H", "Connection: close", "-H", key}, 400,
       "handshake error: bad Connection header", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent in every case: it is this header that makes the server treat the request as a handshake
    // and not as a plain JSON stream.
    std::vector<std::string> args = {"-H", "Upgrade: websocket"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(BaseURL() + "/memory");
    CurlReply r = Curl(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Sec-WebSocket-Version"), c.version_header);
  }
  // Level names are case-sensitive: "warning" is accepted in LogsFilteredByLevel, "Warning" is
  // refused here. There is no Upgrade header, so the error comes as ordinary JSON.
  CurlReply bad_level = Curl({BaseURL() + "/logs?level=Warning"});
  EXPECT_EQ(bad_level.status, 400);
  EXPECT_EQ(bad_level.body, "{\"message\":\"Body invalid\"}\n");
}

TEST_F(StreamTest, TrafficAndMemoryOverWebSocket) {
  std::string traffic = RunWsClient("/traffic", 2);
  // Each message ends in its own newline, since the client adds none. All figures are zero because
  // SetUp reset the totals and this test sends nothing through the tunnel.
  EXPECT_EQ(traffic,
            "{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}\n"
            "{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}\n");
  auto memory = Lines(RunWsClient("/memory", 2));
  ASSERT_EQ(memory.size(), 2u);
  // The first memory record always reports zero. The second must hold a real figure, so its
  // pattern wants a first digit from 1 to 9.
  EXPECT_EQ(memory[0], "{\"inuse\":0,\"oslimit\":0}");
  EXPECT_TRUE(std::regex_match(memory[1], std::regex(R"re(\{"inuse":[1-9][0-9]*,"oslimit":0\})re"))) << memory[1];
}

TEST_F(StreamTest, LogsFilteredByLevel) {
  // Declared before the pump and therefore destroyed after it, so the pump's thread has been
  // joined before the capture ends.
  ferrox::testing::LogCapture quiet;
  LogPump pump;
  // Of each pump round two records pass this filter, the warning and the error, so six messages
  // take about three rounds.
  auto ws = Lines(RunWsClient("/logs?level=warning", 6));
  ASSERT_EQ(ws.size(), 6u);
  for (const auto& line : ws) {
    // The alternation ties each type to its own payload, so a warning that carried an error's text
    // would fail, as would any info record.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"re(\{"type":"(warning","payload":"warning-\d+|error","payload":"error-\\u003c\d+\\u003e)"\})re")))
        << line;
  }
  auto structured = Lines(RunWsClient("/logs?level=warning&format=structured", 2));
  ASSERT_EQ(structured.size(), 2u);
  for (const auto& line : structured) {
    // The structured form shortens "warning" to "warn", gives the time of day without a date, and
    // has an empty field list.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"re(\{"time":"\d\d:\d\d:\d\d","level":"(warn|error)","message":"[^"]+","fields":\[\]\})re")))
        << line;
  }
  // Without the upgrade: the same records as JSON lines of a chunked answer.
  CurlReply plain = CurlStream("/logs?level=error", 2);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Type"), "application/json");
  EXPECT_EQ(plain.Header("Transfer-Encoding"), "chunked");
  auto lines = Lines(plain.body);
  // Only a lower bound is possible, as timing decides how many records come before the cut. At one
  // error about every 50 ms, two in two seconds leaves plenty of room.
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"re(\{"type":"error","payload":"error-\\u003c\d+\\u003e"\})re"))) << line;
  }
}

TEST_F(StreamTest, ChunkedJsonLinesWithoutUpgrade) {
  CurlReply traffic = CurlStream("/traffic", 3);
  EXPECT_EQ(traffic.status, 200);
  EXPECT_EQ(traffic.Header("Content-Type"), "application/json");
  auto lines = Lines(traffic.body);
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line, "{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}");
  // "WebSocket" in another letter case is not an upgrade.
  CurlReply memory = Curl({"-N", "--max-time", "2", "-H", "Upgrade: WebSocket", BaseURL() + "/memory"});
  // If the header were taken as an upgrade the answer would be 400, because this request has
  // neither a Connection header nor a key.
  EXPECT_EQ(memory.status, 200);
  ASSERT_FALSE(Lines(memory.body).empty());
  EXPECT_EQ(Lines(memory.body)[0], "{\"inuse\":0,\"oslimit\":0}");
}

// A TLS client that agrees on HTTP/2 gets the same streams: curl's body flows line by line, and a
// WebSocket comes by extended CONNECT.
TEST_F(StreamTest, StreamsOverHttp2) {
  // Checked before anything is set up, because the WebSocket client script imports h2.
  FERROX_REQUIRE_PEER(ferrox::test::Shell("/usr/bin/python3 -c 'import h2' 2>/dev/null").status == 0, "python3-h2");
  ferrox::test::TestCA ca;
  auto tls = std::make_shared<component::tls::Config>();
  tls->certificates.push_back(ca.KeyPairOf(ca.IssueLeaf()));
  // Serves the router again, now with TLS. The port is read after this call, so that base points
  // at the TLS server.
  Serve(NewRouter(EngineTunnel(), false, "", "", {}), tls);
  const std::string base = "https://127.0.0.1:" + std::to_string(Port());

  // The -w text is written after the body and lands in it as a last line, which tells which HTTP
  // version was really used. Hence the minimum of three lines: two records and this one.
  CurlReply traffic = Curl({"-k", "--http2", "-N", "--max-time", "3", "-w", "via HTTP/%{http_version}\n", base + "/traffic"});
  EXPECT_EQ(traffic.status, 200);
  EXPECT_EQ(traffic.Header("Content-Type"), "application/json");
  auto lines = Lines(traffic.body);
  ASSERT_GE(lines.size(), 3u) << traffic.body;
  EXPECT_EQ(lines.back(), "via HTTP/2");
  // Removed so that the loop below sees nothing but records.
  lines.pop_back();
  for (const auto& line : lines) EXPECT_EQ(line, "{\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}");
  // Routes that do not stream answer on HTTP/2 as before.
  CurlReply version = Curl({"-k", "--http2", base + "/version"});
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"zuna\":true,\"version\":\"1.10.0\"}\n");

  fs::path script = fs::path(::testing::TempDir()) / "route_h2_ws_client.py";
  std::ofstream(script) << kH2WsClient;
  struct Case {
    std::string path;
    std::vector<std::string> want;  // after the alpn and setting lines
  };
  const Case cases[] = {
      {"/traffic", {"status 200", "message 0x81 {\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}",
                    "message 0x81 {\"up\":0,\"down\":0,\"upTotal\":0,\"downTotal\":0}"}},
      {"/memory", {"status 200", "message 0x81 {\"inuse\":0,\"oslimit\":0}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The script's last argument is the number of messages to read. The status line in want is not
    // a message, hence the minus one: /traffic lists three lines and asks for two messages,
    // /memory lists two and asks for one.
    auto r = ferrox::testing::http::RunCommand(
        {"/usr/bin/python3", script.string(), std::to_string(Port()), c.path, std::to_string(c.want.size() - 1)},
        std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.out;
    // These lines come first for both paths: TLS agreed on h2, and the server announced that it
    // accepts extended CONNECT. The script reads that setting before it sends its request.
    std::vector<std::string> want = {"alpn h2", "setting 1"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Lines(r.out), want) << r.out;
  }
}

// A client that upgrades and then never reads: its stream stalls once the socket buffers fill, and
// nothing else does.
TEST_F(StreamTest, StalledReaderHoldsUpNothing) {
  ferrox::testing::LogCapture quiet;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A small receive buffer, set before connecting, makes the stream stall after far less data.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Written by hand on a raw socket, because an ordinary client would keep reading. Level debug
  // lets the warnings below through.
  std::string request =
      "GET /logs?level=debug HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Let the upgrade happen before the flood (the 101 is the first thing the socket receives).
  char first[12] = {};
  // MSG_WAITALL holds the call until all 12 bytes are there, exactly the length of "HTTP/1.1 101".
  // Nothing is read from the socket after this.
  ASSERT_EQ(::recv(fd, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));
  EXPECT_EQ(std::string(first, sizeof first), "HTTP/1.1 101");
  const std::string big(2048, 'x');
  // 5000 records of 2048 bytes are over 10 MB, far more than the small receive buffer takes. If
  // logging waited for the stalled stream, this loop would hang.
  for (int i = 0; i < 5000; ++i) log::Log(log::LogLevel::kWarning, big);
  // A request on another connection shows that the server still answers while the stream is stuck.
  Reply version = Get("/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "{\"zuna\":true,\"version\":\"1.10.0\"}\n");
  ::close(fd);
  // The stalled stream notices the closed socket at its next write.
  for (int i = 0; i < 100; ++i) log::Log(log::LogLevel::kWarning, big);
}

}  // namespace
}  // namespace ferrox::hub::route::testing
