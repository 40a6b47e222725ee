// The simple-obfs disguises against a scripted server on a loopback socket: the bytes each sends
// and how each reads what a server answers, split and joined in the ways that matter.
#include <regex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/shadowsocks_support.hpp"
#include "transport/simple_obfs/http_obfs.hpp"
#include "transport/simple_obfs/tls_obfs.hpp"

namespace ferrox::transport::simple_obfs_test {
namespace {

using namespace testing_ss;
using namespace asio::experimental::awaitable_operators;
using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;
using simple_obfs::HTTPObfs;
using simple_obfs::TLSObfs;

Task<std::pair<net::ConnPtr, net::ConnPtr>> SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = *net::TcpListener::Listen(ex, Loopback(0));
  auto [dialed, accepted] = co_await (net::TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
  listener->Close();
  co_return std::pair<net::ConnPtr, net::ConnPtr>{*dialed, *accepted};
}

Task<std::string> ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  Error err = (co_await ReadFull(c, std::span(reinterpret_cast<std::byte*>(out.data()), n))).err;
  EXPECT_FALSE(err) << err.Message();
  co_return out;
}

TEST(HTTPObfs, RequestCarriesTheFirstWrite) {
  HTTPObfs on80(nullptr, "example.test", "80"), on8080(nullptr, "example.test", "8080");
  auto req = *on8080.BuildRequest(Bytes("hello"));
  // Host, User-Agent and Content-Length first; the rest sorted by canonical name.
  std::regex shape(
      "GET / HTTP/1\\.1\r\nHost: example\\.test:8080\r\nUser-Agent: curl/7\\.([0-9]|[1-4][0-9]|5[0-3])\\.[01]\r\n"
      "Content-Length: 5\r\nConnection: Upgrade\r\nSec-Websocket-Key: [A-Za-z0-9_-]{22}==\r\nUpgrade: websocket\r\n\r\n"
      "hello");
  EXPECT_TRUE(std::regex_match(req, shape)) << req;
  EXPECT_NE(on80.BuildRequest({})->find("Host: example.test\r\nUser-Agent"), std::string::npos);
  EXPECT_EQ(on80.BuildRequest({})->find("Content-Length"), std::string::npos);
  EXPECT_FALSE(HTTPObfs(nullptr, "bad host", "80").BuildRequest({}).has_value());
}

TEST(HTTPObfs, ResponseHeadMayArriveInPieces) {
  struct Case {
    const char* what;
    std::vector<std::string> server_writes;  // then the server closes
    std::string client_reads;                // everything read, in order
    std::string error;                       // of the read that ends it
  };
  const Case cases[] = {
      {"head and body together", {"HTTP/1.1 101 Switching\r\n\r\nbody"}, "body", "EOF"},
      {"head split inside its end", {"HTTP/1.1 101 Switching\r\n\r", "\nbody", "more"}, "bodymore", "EOF"},
      {"head alone", {"HTTP/1.1 101 OK\r\n\r\n", "later"}, "later", "EOF"},
      {"no head before the end", {"HTTP/1.1 101 OK\r\n"}, "", "unexpected EOF"},
      {"head too large", {std::string(simple_obfs::kMaxResponseHead + 10, 'x')}, "", "simple-obfs: response head too large"},
  };
  for (const auto& c : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto [a, b] = co_await SocketPair();
      auto obfs = std::make_shared<HTTPObfs>(a, "example.test", "443");
      co_await obfs->Write(std::string_view("x"));
      for (const auto& w : c.server_writes) {
        co_await b->Write(std::string_view(w));
        // Each piece reaches the client on its own when the client reads between them.
        co_await asio::steady_timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5)).async_wait(asio::use_awaitable);
      }
      b->CloseWrite();  // the request stays unread: a full close would reset the connection
      std::string got;
      std::array<std::byte, 3> small;  // smaller than the body: held bytes come out over several reads
      Error end;
      for (;;) {
        auto r = co_await obfs->Read(small);
        got += Text(std::span(small).first(r.n));
        if (r.err) {
          end = r.err;
          break;
        }
      }
      EXPECT_EQ(got, c.client_reads) << c.what;
      EXPECT_EQ(end.Message(), c.error) << c.what;
      obfs->Close();
      b->Close();
    }());
  }
}

TEST(TLSObfs, WritesAClientHelloThenRecords) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [a, b] = co_await SocketPair();
    auto obfs = std::make_shared<TLSObfs>(a, "cdn.test");
    EXPECT_EQ((co_await obfs->Write(std::span<const std::byte>())).n, 0u);  // sends nothing
    auto payload = RandomPayload(40000, 1);
    EXPECT_EQ((co_await obfs->Write(payload)).n, 40000u);
    const size_t hello = 217 + 16384 + 8;
    auto wire = co_await ReadN(*b, hello + 5 + 16384 + 5 + 7232);
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(wire[i]); };
    EXPECT_EQ(wire.substr(0, 3), std::string("\x16\x03\x01", 3));
    EXPECT_EQ(u8(3) << 8 | u8(4), 212 + 16384 + 8);
    EXPECT_EQ(u8(5), 1);
    // Session id, cipher suites and compression, then the extensions with the ticket first.
    const size_t ext = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 56 + 2;
    EXPECT_EQ(u8(ext) << 8 | u8(ext + 1), 79 + 16384 + 8);
    EXPECT_EQ(wire.substr(ext + 2, 2), std::string("\x00\x23", 2));
    EXPECT_EQ(u8(ext + 4) << 8 | u8(ext + 5), 16384);
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 16384, reinterpret_cast<const std::byte*>(wire.data() + ext + 6)));
    EXPECT_NE(wire.find("cdn.test"), std::string::npos);
    EXPECT_EQ(wire.substr(hello, 5), std::string("\x17\x03\x03\x40\x00", 5));
    EXPECT_EQ(wire.substr(hello + 5 + 16384, 5), std::string("\x17\x03\x03\x1c\x40", 5));
    obfs->Close();
    b->Close();
  }());
}

TEST(TLSObfs, ReadSkipsTheServerHandshakeAndRecordHeaders) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto [a, b] = co_await SocketPair();
    auto obfs = std::make_shared<TLSObfs>(a, "cdn.test");
    std::string server(105, 'h');
    server += std::string("\x00\x05", 2) + "first";
    server += std::string("\x17\x03\x03\x00\x00", 5);  // an empty record is skipped
    server += std::string("\x17\x03\x03\x00\x0a", 5) + "0123456789";
    co_await b->Write(std::string_view(server));
    b->Close();
    std::string got;
    std::array<std::byte, 4> small;  // a record longer than the buffer comes over several reads
    for (;;) {
      auto r = co_await obfs->Read(small);
      got += Text(std::span(small).first(r.n));
      if (r.err) {
        EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
        break;
      }
    }
    EXPECT_EQ(got, "first0123456789");
    obfs->Close();
  }());
}

}  // namespace
}  // namespace ferrox::transport::simple_obfs_test
