// How the OpenSSL stream reads: records that arrive in pieces of any size (never a read into no
// room), a server that waits for the client's first record before OpenSSL sees anything but says
// no at once to bytes that are no TLS, and holds a small buffer meanwhile.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/net/wrapper_conn.hpp"
#include "common/pool/pool_counter.hpp"
#include "component/tls/stream.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls {
namespace {

using test::RunFor;
using namespace asio::experimental::awaitable_operators;

// Hands out at most `piece` bytes per read, as a slow or fragmenting path would.
class PieceConn final : public common::net::WrapperConn {
 public:
  PieceConn(common::net::ConnPtr inner, size_t piece) : WrapperConn(std::move(inner)), piece_(piece) {}
  Task<IoResult> Read(std::span<std::byte> buf) override { return inner_->Read(buf.first(std::min(buf.size(), piece_))); }

 private:
  size_t piece_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

Task<std::string> ReadExactly(StreamPtr s, size_t n) {
  std::string got;
  std::array<std::byte, 4096> buf;
  while (got.size() < n) {
    IoResult r = co_await s->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  co_return got;
}

// Lets the tasks already started run until they wait on the network.
Task<void> LetOthersRun() {
  for (int i = 0; i < 16; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class TlsStreamReadsTest : public ::testing::Test {
 protected:
  TlsStreamReadsTest() {
    server_cfg_->certificates.push_back(ca_.KeyPairOf(ca_.IssueLeaf()));
    client_cfg_->server_name = "localhost";
    client_cfg_->insecure_skip_verify = true;
  }

  asio::io_context ioc_;
  test::TestCA ca_;
  ConfigPtr client_cfg_ = std::make_shared<Config>();
  ConfigPtr server_cfg_ = std::make_shared<Config>();
};

TEST_F(TlsStreamReadsTest, RecordsArriveInPiecesOfAnySize) {
  // Pieces around the first buffer's size and a full record's, and none at all.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{2047}, size_t{2053}, size_t{16384 + 7}, size_t{1} << 20}) {
    for (uint16_t version : {kVersionTLS12, kVersionTLS13}) {
      SCOPED_TRACE(fmt::format("piece {} version {:#x}", piece, version));
      auto client_cfg = std::make_shared<Config>(*client_cfg_);
      client_cfg->max_version = version;
      auto [a, b] = test::ConnectedPair(ioc_);
      StreamPtr client = *Stream::Client(a, client_cfg);
      StreamPtr server = *Stream::Server(std::make_shared<PieceConn>(b, piece), server_cfg_);
      const std::string data = Pattern(piece == 1 ? 40000 : 200000);
      auto got = RunFor(ioc_, [](StreamPtr c, StreamPtr s, std::string data) -> Task<std::string> {
        auto send = [](StreamPtr c, std::string data) -> Task<void> {
          IoResult w = co_await c->Write(std::as_bytes(std::span(data.data(), data.size())));
          EXPECT_FALSE(w.err) << w.err.Message();
        };
        std::string got = co_await (ReadExactly(s, data.size()) && send(c, data));
        co_return got;
      }(client, server, data), std::chrono::seconds(60));
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      client->Close();
      server->Close();
    }
  }
}

TEST_F(TlsStreamReadsTest, FirstBytesThatAreNoTlsFailAtOnce) {
  // The client sends these bytes and ends its side: a server that waited for the record an HTTP
  // request seems to announce would see the end of the stream instead of refusing.
  struct Case {
    std::string sent;
    bool eof;  // the handshake ends on the end of the stream rather than OpenSSL's refusal
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      // A handshake record announced 512 bytes long and cut short.
      {std::string("\x16\x03\x01\x02\x00", 5) + "partial", true},
      {std::string("\x16\x03", 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto [a, b] = test::ConnectedPair(ioc_);
    StreamPtr server = *Stream::Server(b, server_cfg_);
    Error err = RunFor(ioc_, [](common::net::ConnPtr a, StreamPtr s, Case c) -> Task<Error> {
      co_await a->Write(c.sent);
      a->CloseWrite();
      co_return co_await s->Handshake();
    }(a, server, c));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.IsEOF(), c.eof) << err.Message();
    a->Close();
    server->Close();
  }
}

TEST_F(TlsStreamReadsTest, StalledHelloHoldsASmallBuffer) {
  testing::PoolCounter pool;
  {
    // A client that sends the first byte of a hello and stalls costs the server a small buffer.
    auto [a, b] = test::ConnectedPair(ioc_);
    StreamPtr server = *Stream::Server(b, server_cfg_);
    const int64_t held = RunFor(ioc_, [](common::net::ConnPtr a, StreamPtr s, testing::PoolCounter& pool) -> Task<int64_t> {
      co_await a->Write(std::string("\x16"));
      auto shake = [](StreamPtr s) -> Task<void> { co_await s->Handshake(); };
      asio::co_spawn(co_await asio::this_coro::executor, shake(s), asio::detached);
      co_await LetOthersRun();
      co_return pool.HeldBytes();
    }(a, server, pool));
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 2048);
    a->Close();
    server->Close();
  }
}

}  // namespace
}  // namespace ferrox::component::tls
