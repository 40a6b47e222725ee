// The HTTP, SOCKS and mixed servers with real clients (curl, a Python SOCKS5 UDP client, raw
// sockets) through the engine's DIRECT route to a local nginx and a local UDP echo.
#include <gtest/gtest.h>

#include "common/net/tcp_listener.hpp"
#include "listener/auth/auth.hpp"
#include "listener/fixture.hpp"
#include "listener/http/server.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/socks/socks.hpp"

namespace ferrox::listener {
namespace {

using testing::Nginx;
using testing::RawClient;


// The trace lines print the value as an int: 0 is HTTP, 1 is SOCKS, 2 is mixed.
enum class Kind { kHttp, kSocks, kMixed };

// Lets the table-driven tests pick the server by value. Just one case runs per call, so each can
// move the same tunnel and additions into its constructor.
Result<StreamServerPtr> Start(Kind kind, constant::TunnelPtr tunnel, listener::Additions additions,
                                const config::AuthServer& s) {
  switch (kind) {
    case Kind::kHttp:
      return http::NewWithConfig(std::move(tunnel), std::move(additions), s);
    case Kind::kSocks:
      return socks::NewWithConfig(std::move(tunnel), std::move(additions), s);
    case Kind::kMixed:
      return mixed::NewWithConfig(std::move(tunnel), std::move(additions), s);
  }
  // Reached for a value outside the enum; the switch has no default, and the function must still
  // return a result.
  return Error::New("unknown kind");
}

// Port 0 makes the system choose a free port, so a test has to read the real one back through
// Address(). The store is the one setting that differs between tests, and it decides whether
// clients must log in.
config::AuthServer Settings(auth::AuthStorePtr store) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.AuthStore = std::move(store);
  return s;
}

// A private user store, so the LAN gate does not apply: "alice" with a password, "bob" (SOCKS4
// users have none) without.
auth::AuthStorePtr Users() {
  // A SOCKS4 request carries a user id but no password. That is why the curl table expects `bob@`
  // to be served over SOCKS4 and `alice@` to be refused over SOCKS4a.
  return auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "s3cret"}, {"bob", ""}}));
}

// One nginx serves the whole suite, while googletest builds a new fixture object, and with it a
// new tunnel, for each test. SetUpTestSuite runs before the first SetUp, so by the time the port
// is checked nginx has had its chance to start; port 0 means that it did not.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new Nginx(); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("nginx");
    FERROX_REQUIRE_PROGRAM("curl");
    ASSERT_NE(nginx_->Port(), 0) << "nginx did not start";
  }

  std::shared_ptr<tunnel::Tunnel> tunnel_ = testing::DirectTunnel();
  listener::Additions named_ = {adapter::inbound::WithInName("test")};
  static Nginx* nginx_;
};
Nginx* ProxyTest::nginx_ = nullptr;

// One curl run: which server to start, how curl addresses it, and whether the page must arrive.
// `with_users` selects Users() over NilAuthStore(), so a row without credentials is served or
// refused depending on that flag alone.
struct CurlCase {
  Kind kind;
  std::string scheme;  // curl's proxy scheme
  std::string credentials;  // "user:pass@" or empty
  bool with_users;
  bool served;
};

// Each row gets a server of its own, closed before the next row starts, so a login accepted in one
// row cannot help a later one. The mixed rows repeat schemes of the other two kinds against a
// single port, which has to tell the protocols apart by itself.
TEST_F(ProxyTest, CurlThroughEveryPort) {
  const std::vector<CurlCase> cases = {
      {Kind::kHttp, "http", "", false, true},
      {Kind::kHttp, "http", "alice:s3cret@", true, true},
      {Kind::kHttp, "http", "alice:wrong@", true, false},
      {Kind::kHttp, "http", "", true, false},
      {Kind::kSocks, "socks4", "", false, true},
      {Kind::kSocks, "socks4a", "", false, true},
      {Kind::kSocks, "socks5", "", false, true},
      {Kind::kSocks, "socks5h", "", false, true},
      {Kind::kSocks, "socks5", "alice:s3cret@", true, true},
      {Kind::kSocks, "socks5h", "alice:wrong@", true, false},
      {Kind::kSocks, "socks5", "", true, false},
      {Kind::kSocks, "socks4", "bob@", true, true},
      {Kind::kSocks, "socks4a", "alice@", true, false},
      {Kind::kMixed, "http", "", false, true},
      {Kind::kMixed, "http", "alice:s3cret@", true, true},
      {Kind::kMixed, "socks4", "", false, true},
      {Kind::kMixed, "socks4a", "", false, true},
      {Kind::kMixed, "socks5", "", false, true},
      {Kind::kMixed, "socks5h", "alice:s3cret@", true, true},
      {Kind::kMixed, "socks5h", "alice:wrong@", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}{} users={}", int(c.kind), c.scheme, c.credentials, c.with_users));
    auto l = Start(c.kind, tunnel_, named_, Settings(c.with_users ? Users() : auth::NilAuthStore()));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    // socks5h and socks4a hand the name to the proxy.
    const std::string host = c.scheme.ends_with("h") || c.scheme.ends_with("a") ? "localhost" : "127.0.0.1";
    auto r = test::Shell(fmt::format("curl -s --max-time 5 --proxy {}://{}{} http://{}:{}/hello", c.scheme, c.credentials,
                             (*l)->Address(), host, nginx_->Port()));
    if (c.served) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "hello");
    } else {
      // The exit status is not checked here: curl without -f exits with 0 even when the proxy
      // answers a plain GET with 407. What counts is that the page did not get through.
      EXPECT_NE(r.out, "hello");
    }
    testing::CloseAndWait(*l);
  }
}

TEST_F(ProxyTest, LargeBodyAndHttpsStyleTunnel) {
  auto l = http::NewWithConfig(tunnel_, named_, Settings(auth::NilAuthStore()));
  ASSERT_TRUE(l.has_value());
  // Absolute-URI fetch of a 1 MiB body, then the same through CONNECT (curl's -p).
  for (std::string_view flag : {"", "-p"}) {
    auto r = test::Shell(fmt::format("curl -s --max-time 10 {} --proxy http://{} {} | wc -c", flag, (*l)->Address(),
                             nginx_->Url("/big")));
    // 1024 * 1024 = 1048576, and wc adds the newline. A body cut short or an error page in its
    // place gives another count.
    EXPECT_EQ(r.out, "1048576\n") << flag;
  }
  // A redirect is handed to the client, not followed.
  auto r = test::Shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 5 --proxy http://{} {}",
                           (*l)->Address(), nginx_->Url("/moved")));
  // curl does not follow redirects without -L, so this is the status the proxy passed on; a proxy
  // that followed the redirect itself would show the status of the target.
  EXPECT_EQ(r.out, "302");
  testing::CloseAndWait(*l);
}

// The reply must repeat the HTTP version of the request and hold no further header, since the
// blank line comes right after the status line.
TEST_F(ProxyTest, ConnectReplyIsExact) {
  for (auto [version, line] : {std::pair{"1.1", "HTTP/1.1 200 Connection established\r\n\r\n"},
                               std::pair{"1.0", "HTTP/1.0 200 Connection established\r\n\r\n"}}) {
    auto l = http::NewWithConfig(tunnel_, named_, Settings(auth::NilAuthStore()));
    ASSERT_TRUE(l.has_value());
    RawClient c(testing::PortOf((*l)->Address()));
    ASSERT_TRUE(c.ok());
    // The first bytes of the tunnelled stream travel with the request.
    c.Send(fmt::format("CONNECT 127.0.0.1:{0} HTTP/{1}\r\nHost: 127.0.0.1:{0}\r\n\r\nGET /hello HTTP/1.0\r\n\r\n",
                       nginx_->Port(), version));
    // Reads just the 39 bytes of the expected reply, which leaves whatever the origin sent after
    // it for the next read.
    EXPECT_EQ(c.ReadN(std::string_view(line).size()), line);
    // The GET went out together with the CONNECT, so an answer proves that the proxy forwarded the
    // bytes it had read past the request head. HTTP/1.0 makes nginx close after the reply, which
    // lets ReadAll finish.
    EXPECT_TRUE(c.ReadAll().ends_with("\r\n\r\nhello"));
    testing::CloseAndWait(*l);
  }
}

// All three requests use one connection, and their order is the point: refused without
// credentials, served with them, then served without them. The 407 must therefore leave the
// connection open.
TEST_F(ProxyTest, ChallengeThenTrustedConnection) {
  auto l = http::NewWithConfig(tunnel_, named_, Settings(Users()));
  ASSERT_TRUE(l.has_value());
  RawClient c(testing::PortOf((*l)->Address()));
  // Stops short of the blank line that ends a request head, so that a header can still be
  // appended; each send adds the closing line itself.
  const std::string get =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nProxy-Connection: keep-alive\r\n", nginx_->Url("/hello"),
                  nginx_->Port());
  c.Send(get + "\r\n");
  std::string challenge = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(challenge.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << challenge;
  EXPECT_NE(challenge.find("Proxy-Authenticate: Basic\r\n"), std::string::npos);
  // "alice:s3cret"
  c.Send(get + "Proxy-Authorization: basic YWxpY2U6czNjcmV0\r\n\r\n");
  std::string ok = c.ReadUntil("hello");
  // The credentials were sent under the scheme `basic` while the challenge spells it `Basic`, so a
  // 200 also shows that case does not matter there.
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Keep-Alive: timeout=4\r\n"), std::string::npos);
  EXPECT_NE(ok.find("Proxy-Connection: keep-alive\r\n"), std::string::npos);
  // Trusted from now on: a request without credentials is still served.
  c.Send(get + "\r\n");
  EXPECT_TRUE(c.ReadUntil("hello").ends_with("hello"));
  testing::CloseAndWait(*l);
}

TEST_F(ProxyTest, KeepAliveOnlyThroughProxyConnection) {
  auto l = http::NewWithConfig(tunnel_, named_, Settings(auth::NilAuthStore()));
  ASSERT_TRUE(l.has_value());
  RawClient c(testing::PortOf((*l)->Address()));
  // Asks for keep-alive through `Connection` alone, without the `Proxy-Connection` header of the
  // previous test; the proxy is expected to answer with `Connection: close` and hang up.
  c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", nginx_->Url("/hello")));
  bool closed = false;
  std::string reply = c.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("hello"));
  // An origin-form request is refused with 400.
  RawClient o(testing::PortOf((*l)->Address()));
  o.Send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Origin form gives a path without scheme or host, so the request line names no server for a
  // proxy to fetch from.
  EXPECT_TRUE(o.ReadAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  testing::CloseAndWait(*l);
}

TEST_F(ProxyTest, UpgradeIsRelayed) {
  // An upstream that switches protocols and then echoes.
  auto up = common::net::TcpListener::Listen(common::runtime::IoExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(up.has_value());
  auto upstream = *up;
  // Shared with the coroutine, which may still be running when an ASSERT ends the test early; a
  // local flag would then be gone when it is set.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The listener and the flag are passed as parameters, not captured: a coroutine keeps its
  // parameters in its own frame, while captures live in the lambda object, which is a temporary
  // here and dies before the coroutine is done.
  common::runtime::Spawn(
      [](std::shared_ptr<common::net::TcpListener> l, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
        auto c = co_await l->Accept();
        if (c) {
          std::string head;
          std::array<std::byte, 1024> buf;
          // The head may arrive in pieces, so reading goes on until the blank line. Bytes are
          // appended before the error is looked at, because a read can deliver both.
          while (head.find("\r\n\r\n") == std::string::npos) {
            IoResult r = co_await (*c)->Read(buf);
            head.append(reinterpret_cast<const char*>(buf.data()), r.n);
            if (r.err) break;
          }
          co_await (*c)->Write(std::string_view(
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
          // A single read is echoed and then the connection is closed, which is enough for the one
          // short message the client sends.
          IoResult r = co_await (*c)->Read(buf);
          if (r.n > 0) co_await (*c)->Write(std::span<const std::byte>(buf.data(), r.n));
          (*c)->Close();
        }
        *done = true;
      }(upstream, done));
  auto l = http::NewWithConfig(tunnel_, named_, Settings(auth::NilAuthStore()));
  ASSERT_TRUE(l.has_value());
  RawClient c(testing::PortOf((*l)->Address()));
  c.Send(fmt::format("GET http://127.0.0.1:{}/ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\n"
                     "Upgrade: websocket\r\n\r\n",
                     upstream->LocalEndpoint().port(), upstream->LocalEndpoint().port()));
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  // Sent after the 101 has been read. Sent earlier, the bytes could land in the upstream's head
  // loop and never be echoed.
  c.Send("ping");
  EXPECT_EQ(c.ReadN(4), "ping");
  testing::CloseAndWait(*l);
  upstream->Close();
  // Waits up to 500 * 10 ms = 5 s for the upstream coroutine, which sets the flag whether its
  // accept succeeded or failed.
  for (int i = 0; i < 500 && !*done; ++i) ::usleep(10000);
  EXPECT_TRUE(*done);
}

// SOCKS5 UDP ASSOCIATE from Python to a UDP echo it runs itself; a datagram from a client without an
// association gets nothing back.
constexpr std::string_view kUdpClient = R"PY(
import socket, struct, sys, threading
proxy = int(sys.argv[1])
echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); echo.bind(("127.0.0.1", 0))
def serve():
    while True:
        data, addr = echo.recvfrom(2048); echo.sendto(data, addr)
threading.Thread(target=serve, daemon=True).start()
eport = echo.getsockname()[1]
stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); stray.settimeout(0.5)
hdr = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", eport)
stray.sendto(hdr + b"stray", ("127.0.0.1", proxy))
try:
    stray.recvfrom(2048); print("stray answered"); sys.exit(1)
except socket.timeout:
    pass
t = socket.create_connection(("127.0.0.1", proxy), timeout=5)
t.sendall(b"\x05\x01\x00"); assert t.recv(2) == b"\x05\x00"
t.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
rep = t.recv(10); assert rep[1] == 0, rep
relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5)
u.sendto(hdr + b"ping", relay)
data, _ = u.recvfrom(2048)
assert data[:10] == hdr, data
print(data[10:].decode())
)PY";

// The script's header for IPv4 is 10 bytes: 4 fixed ones, 4 of address and 2 of port. It asserts
// that the reply carries the echo's own address there and prints what follows, so the expected
// output is the payload and print's newline.
TEST_F(ProxyTest, Socks5UdpAssociate) {
  for (Kind kind : {Kind::kSocks, Kind::kMixed}) {
    SCOPED_TRACE(int(kind));
    auto l = Start(kind, tunnel_, named_, Settings(auth::NilAuthStore()));
    ASSERT_TRUE(l.has_value());
    // The relay is opened on the address the TCP server was given, so one port number serves both,
    // and the script can aim its stray datagram at the port it was passed.
    auto u = socks::NewUDP((*l)->Address(), tunnel_, named_);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    test::TempDir dir;
    auto script = dir.Write("udp.py", std::string(kUdpClient));
    // `timeout` bounds a script that hangs, and `2>&1` brings the traceback of a failed Python
    // assert into the compared output.
    auto r = test::Shell(fmt::format("timeout 20 /usr/bin/python3 {} {} 2>&1", script, testing::PortOf((*l)->Address())));
    EXPECT_EQ(r.out, "ping\n");
    testing::CloseAndWait(*u);
    testing::CloseAndWait(*l);
  }
}

TEST_F(ProxyTest, LanGateClosesWithoutAByte) {
  // Nothing is allowed: a default server closes at once; a server with users of its own is not gated.
  adapter::inbound::SetAllowedIPs({*common::net::Prefix::Parse("10.0.0.0/8")});
  for (Kind kind : {Kind::kHttp, Kind::kSocks, Kind::kMixed}) {
    auto gated = Start(kind, tunnel_, {}, Settings(auth::DefaultAuthStore()));
    ASSERT_TRUE(gated.has_value());
    RawClient c(testing::PortOf((*gated)->Address()));
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", nginx_->Url("/hello")));
    bool closed = false;
    // An HTTP refusal would show up here as text; the gate must close before any protocol answers.
    EXPECT_EQ(c.ReadAll(&closed), "");
    EXPECT_TRUE(closed);
    testing::CloseAndWait(*gated);
  }
  // The client address and the allowed list are the same as above; just the store differs, and now
  // the page is served.
  auto own = http::NewWithConfig(tunnel_, named_, Settings(auth::NilAuthStore()));
  auto r = test::Shell(fmt::format("curl -s --max-time 5 --proxy http://{} {}", (*own)->Address(), nginx_->Url("/hello")));
  EXPECT_EQ(r.out, "hello");
  testing::CloseAndWait(*own);
  // The list was set through a free function, not on a server, so it would outlast this test and
  // gate later ones.
  adapter::inbound::SetAllowedIPs({});
}

// Malformed first bytes on the mixed port: each gets its protocol's refusal or a plain close.
TEST_F(ProxyTest, MalformedInputClosesCleanly) {
  // One server takes all the cases in turn, so the fetch at the end shows that none of them
  // brought it down.
  auto l = mixed::NewWithConfig(tunnel_, named_, Settings(auth::NilAuthStore()));
  ASSERT_TRUE(l.has_value());
  struct Case {
    std::string in;
    // Compared with starts_with: an empty prefix accepts any reply, and the check that remains is
    // the close.
    std::string reply_prefix;  // what arrives before the close
  };
  // The binary inputs give their length because a plain literal would end at its first zero byte.
  // The 13-byte SOCKS5 ones are a 3-byte greeting and a 10-byte request; the greeting is valid and
  // answered with 05 00, and the fault comes in the request.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", ""},
      {"GET http://x/ HTTP/1.1\r\nHost\r\n\r\n", ""},
      {std::string("\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13), std::string("\x05\x00", 2)},  // bad version
      {std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13), std::string("\x05\x00", 2)},  // BIND
      {std::string("\x04\x02\x00\x50\x7f\x00\x00\x01\x00", 9), ""},           // SOCKS4 BIND
      {std::string("\x16\x03\x01\x00\x05hello", 10), ""},                     // a TLS hello
      {"", ""},                                                                // nothing at all
  };
  for (const auto& c : cases) {
    RawClient client(testing::PortOf((*l)->Address()));
    ASSERT_TRUE(client.ok());
    if (!c.in.empty()) client.Send(c.in);
    bool closed = false;
    // The empty case connects and leaves without sending or reading, so neither a reply nor a
    // close is checked for it; it matters for the fetch after the loop.
    std::string got = c.in.empty() ? std::string() : client.ReadAll(&closed);
    EXPECT_TRUE(got.starts_with(c.reply_prefix)) << testing::Hex(c.in);
    if (!c.in.empty()) EXPECT_TRUE(closed) << testing::Hex(c.in);
  }
  // Still serving.
  auto r = test::Shell(fmt::format("curl -s --max-time 5 --proxy socks5://{} {}", (*l)->Address(), nginx_->Url("/hello")));
  EXPECT_EQ(r.out, "hello");
  testing::CloseAndWait(*l);
}

}  // namespace
}  // namespace ferrox::listener
