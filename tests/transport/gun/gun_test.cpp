// The gRPC-style tunnel: our client against our server over cleartext HTTP/2 and HTTP/2 with TLS
// (a 64 MiB transfer, 100 streams over the pool, other requests left to the server's handler),
// against a python3-grpcio generic handler, and the message framing with its faults.
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/ca/cert_pool.hpp"
#include "component/http/fixture.hpp"
#include "component/http/server.hpp"
#include "component/tls/config.hpp"
#include "support/carrier_echo.hpp"
#include "support/co_run.hpp"
#include "support/h2_front.hpp"
#include "support/h2c_idle.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/gun/gun.hpp"

namespace ferrox::transport::gun {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::ip::tcp::endpoint GunLoopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

class GunServer {
 public:
  // `idle`: the idle close of cleartext HTTP/2 connections in place of the tunnel's own.
  GunServer(Executor ex, http::TlsConfigPtr tls, Duration idle = {}) {
    http::ServerOptions options;
    options.tls = tls;
    ServeTunnel(options, "abc", test::EchoHalfClosing);
    EXPECT_EQ(options.h2c_idle_timeout, std::chrono::seconds(30));
    if (idle > Duration::zero()) options.h2c_idle_timeout = idle;
    server_ = http::Server::New(
        [](http::Request r) -> Task<http::Response> { co_return http::TextResponse(404, "fallback " + r.method); },
        options);
    listener_ = *net::TcpListener::Listen(ex, GunLoopback(0));
    ferrox::testing::Spawn(ex, server_->Serve(listener_));
  }
  ~GunServer() { server_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  http::ServerPtr server_;
  std::shared_ptr<net::TcpListener> listener_;
};

class GunTunnel : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }
  http::TlsConfigPtr ServerTls() {
    if (!Tls()) return nullptr;
    auto config = std::make_shared<component::tls::Config>();
    config->certificates = {ca_.KeyPairOf(leaf_)};
    return config;
  }
  http::TlsConfigPtr ClientTls() {
    if (!Tls()) return nullptr;
    auto config = std::make_shared<component::tls::Config>();
    config->root_cas = component::ca::CertPool::New();
    config->root_cas->AddCert(ca_.Root().cert);
    return config;
  }
  TransportPtr NewTransport(uint16_t port) {
    return Transport::New(test::LoopbackDial(port), ClientTls(), Config{"abc", "", "localhost"});
  }

  test::TestCA ca_;
  test::IssuedCert leaf_ = ca_.IssueLeaf();
};

TEST_P(GunTunnel, LargeTransferAndManyStreams) {
  ferrox::testing::http::IoThread io;
  GunServer server(io.executor(), ServerTls());
  auto transport = NewTransport(server.Port());
  io.Await([&]() -> Task<bool> {
    auto conn = co_await transport->Dial(nullptr);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) co_await test::ExpectHalfClosingEcho(*conn, 1, 64 << 20);
    co_return true;
  }(), std::chrono::seconds(120));
  transport->Close();

  // 100 streams at once, at most 10 on each transport.
  Client pool([&] { return NewTransport(server.Port()); }, PoolLimits{0, 0, 10});
  io.Await([&]() -> Task<bool> {
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 100; ++i) {
      auto conn = co_await pool.Dial(nullptr);
      EXPECT_TRUE(conn) << conn.error().Message();
      if (!conn) co_return false;
      conns.push_back(*conn);
    }
    auto group = std::make_shared<std::atomic<int>>(0);
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < conns.size(); ++i) {
      ferrox::testing::Spawn(ex, [](net::ConnPtr c, uint32_t seed, std::shared_ptr<std::atomic<int>> g) -> Task<void> {
        co_await test::ExpectHalfClosingEcho(c, seed, 20000);
        ++*g;
      }(conns[i], static_cast<uint32_t>(i), group));
    }
    asio::steady_timer tick(ex);
    for (int i = 0; i < 600 && *group < 100; ++i) {
      tick.expires_after(std::chrono::milliseconds(50));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_EQ(*group, 100);
    co_return true;
  }(), std::chrono::seconds(60));
  EXPECT_EQ(pool.Transports(), 10u);
  pool.Close();
}

INSTANTIATE_TEST_SUITE_P(Carriers, GunTunnel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "H2Tls" : "H2c"; });

// Other requests reach the server's own handler; the tunnel needs POST and the gRPC content type.
// Cleartext HTTP/2 comes with prior knowledge or by upgrade.
TEST(GunServerRoutes, OthersGoToTheHandler) {
  FERROX_REQUIRE_PROGRAM("curl");
  ferrox::testing::http::IoThread io;
  GunServer server(io.executor(), nullptr);
  auto curl = [&](std::string args) {
    return test::Shell(fmt::format("curl -sS --max-time 10 {} http://127.0.0.1:{}/abc/Tun", args, server.Port())).out;
  };
  EXPECT_EQ(curl("--http2-prior-knowledge"), "fallback GET");
  EXPECT_EQ(curl("--http2-prior-knowledge -X POST -H 'content-type: text/plain' -d x"), "fallback POST");
  // Cleartext HTTP/2 by upgrade as well: the upgraded request is tunnelled as stream 1, its body
  // (one message) echoed.
  EXPECT_EQ(curl("--http2 -w ' %{http_version}'"), "fallback GET 2");
  const std::string message("\x00\x00\x00\x00\x07\x0a\x05hello", 12);
  test::TempDir dir;
  std::ofstream(dir.Path() + "/message") << message;
  EXPECT_EQ(curl("--http2 -w ' %{http_version}' -H 'content-type: application/grpc' --data-binary @" + dir.Path() +
                 "/message"),
            message + " 2");
}

// A cleartext HTTP/2 connection without an open stream is closed (GOAWAY, then the close) after the
// idle limit, by prior knowledge and after an upgrade; a tunnel stream kept open across it goes on.
TEST(GunServerRoutes, IdleCleartextConnectionsClose) {
  FERROX_REQUIRE_PROGRAM("curl");
  ferrox::testing::http::IoThread io;
  GunServer server(io.executor(), nullptr, std::chrono::milliseconds(200));
  const std::string url = fmt::format("http://127.0.0.1:{}/abc/Tun", server.Port());
  EXPECT_EQ(test::ConnectsOfTwoRequests("--http2-prior-knowledge", url), "11");
  EXPECT_EQ(test::ConnectsOfTwoRequests("--http2", url), "11");
  const std::string first("\x00\x00\x00\x00\x07\x0a\x05hello", 12), second("\x00\x00\x00\x00\x03\x0a\x01!", 8);
  EXPECT_EQ(test::SlowUpload(url, "-H 'content-type: application/grpc'", first, second, 1), first + second + "1");
}

TEST(GunFrames, LayoutAndFaults) {
  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("abc"), "/abc/Tun");
  EXPECT_EQ(ServicePath("/custom/path"), "/custom/path");

  auto header = [](uint64_t n) {
    std::byte out[kMaxFrameHeader];
    size_t h = PutFrameHeader(out, n);
    return std::string(reinterpret_cast<const char*>(out), h);
  };
  EXPECT_EQ(header(5), std::string("\x00\x00\x00\x00\x07\x0a\x05", 7));
  EXPECT_EQ(header(300), std::string("\x00\x00\x00\x01\x2f\x0a\xac\x02", 8));

  struct Case {
    const char* what;
    std::string bytes;
    std::string delivered;
    bool fails;
  };
  const Case cases[] = {
      {"two messages", header(3) + "abc" + header(0) + header(2) + "de", "abcde", false},
      {"length larger than the message says", std::string("\x00\x00\x00\x00\x09\x0a\x02", 7) + "ab", "", true},
      {"length smaller than the message says", std::string("\x00\x00\x00\x00\x02\x0a\x05", 7) + "abcde", "", true},
      {"wrong tag", std::string("\x00\x00\x00\x00\x03\x12\x01", 7) + "a", "", true},
      {"compressed", std::string("\x01\x00\x00\x00\x03\x0a\x01", 7) + "a", "", true},
      {"varint without end", std::string("\x00\x00\x00\x00\x0c\x0a", 6) + std::string(11, '\xff'), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDecoder dec;
    dec.Append(std::as_bytes(std::span(c.bytes.data(), c.bytes.size())));
    std::string got;
    bool failed = false;
    for (;;) {
      auto ev = dec.Next(2);
      if (!ev) {
        failed = true;
        EXPECT_EQ(ev.error().Message(), "invalid length");
        break;
      }
      if (ev->need_more) break;
      got.append(reinterpret_cast<const char*>(ev->data.data()), ev->data.size());
    }
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(failed, c.fails);
  }
}

// A python3-grpcio generic handler that echoes every message of a bidirectional stream, with the
// channel options `options` (a Python list of pairs).
class GrpcEcho {
 public:
  explicit GrpcEcho(const std::string& options = "[]") {
    std::ofstream(dir_.Path() + "/echo.py") << R"(import sys, time, grpc
from concurrent import futures
def echo(requests, context):
    for r in requests:
        yield r
handler = grpc.method_handlers_generic_handler("abc", {
    "Tun": grpc.stream_stream_rpc_method_handler(echo)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=)"
                                            << options << R"()
server.add_generic_rpc_handlers((handler,))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print("port", port, flush=True)
time.sleep(60)
)";
    py_.emplace(std::vector<std::string>{"/usr/bin/python3", dir_.Path() + "/echo.py"});
    std::string line = py_->WaitForLine("port ");
    if (!line.empty()) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  uint16_t Port() const { return port_; }
  std::string Output() { return py_->Output(); }

 private:
  test::TempDir dir_;
  std::optional<test::PeerProcess> py_;
  uint16_t port_ = 0;
};

#define REQUIRE_GRPCIO()                                                                                          \
  FERROX_REQUIRE_PROGRAM("/usr/bin/python3");                                                                     \
  FERROX_REQUIRE_PEER(test::Shell("/usr/bin/python3 -c 'import grpc' 2>/dev/null").status == 0, "python3-grpcio")

TEST(GunPeers, PythonGrpcEcho) {
  REQUIRE_GRPCIO();
  GrpcEcho py;
  ASSERT_NE(py.Port(), 0) << py.Output();
  ferrox::testing::http::IoThread io;
  auto transport = Transport::New(test::LoopbackDial(py.Port()), nullptr, Config{"abc", "", "127.0.0.1"});
  io.Await([&]() -> Task<bool> {
    auto conn = co_await transport->Dial(nullptr);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) co_await test::ExpectHalfClosingEcho(*conn, 3, 3 << 20);
    co_return true;
  }(), std::chrono::seconds(60));
  transport->Close();
}

// Sends `text` and reads its echo back; the error of either, or none.
Task<Error> EchoOnce(net::ConnPtr conn, std::string text) {
  if (auto w = co_await conn->Write(text); w.err) co_return w.err;
  std::string back(text.size(), '\0');
  auto r = co_await net::ReadFull(*conn, std::as_writable_bytes(std::span(back)));
  if (r.err) co_return r.err;
  EXPECT_EQ(back, text);
  co_return Error{};
}

// Keep-alive pings on a quiet stream. A server whose policy allows them keeps the connection and
// the stream across them; grpcio's default policy takes pings this frequent for abuse and drops
// the connection (GOAWAY "too_many_pings"): the stream ends with an error and the next stream dials
// a new connection.
TEST(GunPeers, PythonGrpcPings) {
  REQUIRE_GRPCIO();
  struct Case {
    const char* what;
    std::string options;
    bool survives;
  };
  const Case cases[] = {
      {"pings allowed",
       "[('grpc.http2.min_ping_interval_without_data_ms', 100), ('grpc.http2.max_ping_strikes', 0)]", true},
      {"default policy", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GrpcEcho py(c.options);
    ASSERT_NE(py.Port(), 0) << py.Output();
    ferrox::testing::http::IoThread io;
    Config config{"abc", "", "127.0.0.1"};
    config.ping_interval = std::chrono::milliseconds(300);
    auto transport = Transport::New(test::LoopbackDial(py.Port()), nullptr, config);
    io.Await([&]() -> Task<bool> {
      auto conn = co_await transport->Dial(nullptr);
      EXPECT_TRUE(conn) << conn.error().Message();
      if (!conn) co_return false;
      Error before = co_await EchoOnce(*conn, "before");
      EXPECT_FALSE(before) << before.Message();
      // Quiet for about eight ping intervals.
      asio::steady_timer quiet(co_await asio::this_coro::executor, std::chrono::milliseconds(2500));
      co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
      Error after = co_await EchoOnce(*conn, "after");
      EXPECT_EQ(!after, c.survives) << after.Message();
      (*conn)->Close();
      auto next = co_await transport->Dial(nullptr);
      EXPECT_TRUE(next) << next.error().Message();
      if (next) {
        Error again = co_await EchoOnce(*next, "next");
        EXPECT_FALSE(again) << again.Message();
      }
      co_return true;
    }(), std::chrono::seconds(30));
    transport->Close();
  }
}

}  // namespace
}  // namespace ferrox::transport::gun
