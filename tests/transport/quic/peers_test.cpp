// Our QUIC client and server against an independent QUIC stack (the ngtcp2 example programs,
// which speak HTTP/3): handshake with our certificate check and a 64 MiB body byte for byte. The
// HTTP/3 here is the least a test needs (static-table QPACK, no dynamic table), not the product's.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "common/net/udp_conn.hpp"
#include "component/ca/verify.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/test_verifier.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {
namespace {

using common::net::Addr;
using common::net::UdpConn;
using testing::CoRunner;

// Fetches one large body over HTTP/3 in each direction: our client from the example server, then
// the example client from our server. The small codec at the top serves both, with PutVarint
// beneath PutFrame, which builds requests, settings and response headers, and GetVarint beneath
// ReadBody, which takes a response apart. On the client side the control stream is opened before
// the request is sent. On the server side a coroutine per stream decides from the first byte
// whether to answer, while the external client runs on its own thread.
void PutVarint(std::vector<std::byte>& out, uint64_t v) {
  auto put = [&](uint64_t x, int n, uint8_t tag) {
    for (int i = n - 1; i >= 0; --i) {
      uint8_t b = static_cast<uint8_t>(x >> (8 * i));
      if (i == n - 1) b |= tag;
      out.push_back(std::byte(b));
    }
  };
  // The two top bits of the first byte tell the length, so each range stops where those bits would
  // be needed for the value. 300 (0x012C) takes two bytes, 0x41 0x2C; the 64 MiB body length
  // (0x04000000) takes four, 0x84 0x00 0x00 0x00.
  if (v < 64) put(v, 1, 0x00);
  else if (v < 16384) put(v, 2, 0x40);
  else if (v < (1u << 30)) put(v, 4, 0x80);
  else put(v, 8, 0xC0);
}

// Reads one varint from `in` at `pos`; false when incomplete.
bool GetVarint(const std::vector<std::byte>& in, size_t& pos, uint64_t& v) {
  if (pos >= in.size()) return false;
  // The top two bits, 0 to 3, give 1, 2, 4 or 8 bytes. For 0x41 0x2C that is 1 << 1 = 2; the first
  // byte masked is 1, and (1 << 8) | 0x2C gives 300. `pos` moves only on success.
  const int n = 1 << (std::to_integer<uint8_t>(in[pos]) >> 6);
  if (pos + n > in.size()) return false;
  v = std::to_integer<uint8_t>(in[pos]) & 0x3F;
  for (int i = 1; i < n; ++i) v = (v << 8) | std::to_integer<uint8_t>(in[pos + i]);
  pos += n;
  return true;
}

void PutFrame(std::vector<std::byte>& out, uint64_t type, const std::vector<std::byte>& payload) {
  PutVarint(out, type);
  PutVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

void PutLiteral(std::vector<std::byte>& out, uint8_t static_name, std::string_view value) {
  // The index shares its byte with the pattern bits and has four bits, so it must stay below 15;
  // larger ones need a continuation that is not written here. The value length likewise must stay
  // below 127, as the top bit of its byte would announce Huffman coding.
  out.push_back(std::byte(0x50 | static_name));  // literal with a static name reference
  out.push_back(std::byte(value.size()));        // no Huffman, short values only
  for (char ch : value) out.push_back(std::byte(ch));
}

std::vector<std::byte> Request(std::string_view path) {
  // The two zero bytes are the QPACK prefix, saying that no dynamic table entry is needed. 0xD1
  // and 0xD7 are 0xC0 plus the static indexes 17 and 23. The literals that follow use names 0 and
  // 1, :authority and :path.
  std::vector<std::byte> fields{std::byte(0), std::byte(0), std::byte(0xD1), std::byte(0xD7)};  // GET https
  PutLiteral(fields, 0, "localhost");
  PutLiteral(fields, 1, path);
  std::vector<std::byte> out;
  PutFrame(out, 0x01, fields);
  return out;
}

// The DATA payload of an HTTP/3 response read to its end.
Task<Result<std::vector<std::byte>>> ReadBody(common::net::ConnPtr s) {
  std::vector<std::byte> raw;
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    // Bytes are kept before the error is looked at, so data delivered together with the end of the
    // stream still counts. Parsing waits until all has been read, which lets frames straddle reads
    // freely.
    raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) {
      if (!r.err.IsEOF()) co_return r.err;
      break;
    }
  }
  std::vector<std::byte> body;
  size_t pos = 0;
  while (pos < raw.size()) {
    uint64_t type = 0, len = 0;
    if (!GetVarint(raw, pos, type) || !GetVarint(raw, pos, len) || pos + len > raw.size()) {
      co_return Error::New("truncated HTTP/3 frame");
    }
    // Frames of other types, such as the response's HEADERS, are stepped over by their length, and
    // several DATA frames join into one body.
    if (type == 0x00) body.insert(body.end(), raw.begin() + pos, raw.begin() + pos + len);
    pos += len;
  }
  co_return body;
}

// The control stream, which must stay open as long as the connection.
Task<Result<common::net::ConnPtr>> OpenControl(const ConnectionPtr& c) {
  auto ctl = co_await c->OpenStream(true);
  if (!ctl) co_return ctl.error();
  std::vector<std::byte> head{std::byte(0x00)};  // control stream
  // Together with the stream type this puts 00 04 00 on the wire: control stream, SETTINGS, length
  // zero.
  PutFrame(head, 0x04, {});                       // empty SETTINGS
  if (Error err = (co_await (*ctl)->Write(head)).err) co_return err;
  co_return *ctl;
}

uint16_t FreeUdpPort() {
  uint16_t port = 0;
  const int fd = test::BindLoopback(SOCK_DGRAM, port);
  // The descriptor is closed so that the example server, which is told its port on the command
  // line, can bind that port itself.
  if (fd >= 0) close(fd);
  return port;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

constexpr size_t kBody = 64u << 20;

TEST(QuicPeers, OurClientFetchesFromTheExampleServer) {
  FERROX_REQUIRE_PROGRAM("gtlsserver");
  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  test::TempDir dir;
  const auto payload = test::RandomPayload(kBody, 11);
  dir.Write("body.bin", std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
  const auto key = dir.Write("key.pem", leaf.key_pem);
  const auto cert = dir.Write("cert.pem", ca.ChainPem(leaf));
  const uint16_t port = FreeUdpPort();
  test::PeerProcess server({"gtlsserver", "-q", "-d", dir.Path(), "127.0.0.1", std::to_string(port), key, cert});

  CoRunner run;
  run.Run([&]() -> Task<void> {
    ClientOptions o;
    o.alpn = {"h3"};
    o.server_name = "localhost";
    o.verify = TrustingTestRoot(ca);
    // Starts out as an error so that the loop below makes its first attempt.
    Result<ConnectionPtr> c = Error::New("not tried");
    asio::steady_timer tick(run.executor());
    // At most 50 attempts with 100 ms after each failure, so about five seconds of pauses besides
    // the time the dials take. Each attempt gets a socket of its own.
    for (int i = 0; i < 50 && !c; ++i) {  // until the server listens
      auto pc = UdpConn::Listen(run.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      c = co_await Dial(*pc, Addr::Udp(*common::net::AddrPort::Parse("127.0.0.1:" + std::to_string(port))), o);
      if (!c) {
        tick.expires_after(std::chrono::milliseconds(100));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ((*c)->Alpn(), std::string("h3"));
    auto control = co_await OpenControl(*c);
    EXPECT_TRUE(control.has_value());
    auto s = co_await (*c)->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    EXPECT_FALSE((co_await (*s)->Write(Request("/body.bin"))).err);
    (*s)->CloseWrite();
    auto body = co_await ReadBody(*s);
    EXPECT_TRUE(body.has_value()) << body.error().Message();
    if (body) {
      EXPECT_EQ(body->size(), kBody);
      // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of either body.
      EXPECT_TRUE(*body == payload);
    }
    (*c)->Close();
  }(), std::chrono::seconds(180));
}

TEST(QuicPeers, ExampleClientFetchesFromOurServer) {
  FERROX_REQUIRE_PROGRAM("gtlsclient");
  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  test::TempDir dir;
  const auto payload = test::RandomPayload(kBody, 12);
  CoRunner run;
  ServerOptions o;
  o.alpn = {"h3"};
  o.cert_chain_pem = ca.ChainPem(leaf);
  o.key_pem = leaf.key_pem;
  auto pc = UdpConn::Listen(run.executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(pc.has_value());
  auto server = Server::Listen(*pc, o);
  ASSERT_TRUE(server.has_value());
  // The socket was bound to port 0, so the number the system chose has to be read back for the
  // client's command line.
  const uint16_t port = (*server)->LocalAddr().Port();
  auto served = std::make_shared<int>(0);
  // Answers every request stream with the payload; control and QPACK streams are read and dropped.
  common::runtime::Spawn(
      run.executor(),
      [](ServerPtr server, const std::vector<std::byte>* payload, std::shared_ptr<int> served) -> Task<void> {
        auto c = co_await server->Accept();
        if (!c) co_return;
        auto conn = *c;
        for (;;) {
          auto s = co_await conn->AcceptStream();
          if (!s) co_return;
          // Each stream gets its own coroutine, because the peer's control stream stays open for
          // the life of the connection and reading it in this loop would hold up the request. What
          // the coroutine needs is passed as parameters, as the spawned work outlasts the lambda
          // object.
          common::runtime::Spawn(
              conn->GetExecutor(),
              [](common::net::ConnPtr s, const std::vector<std::byte>* payload,
                 std::shared_ptr<int> served) -> Task<void> {
                std::vector<std::byte> buf(4096);
                auto r = co_await s->Read(buf);
                if (r.n == 0) co_return;
                const auto first = std::to_integer<uint8_t>(buf[0]);
                // A request stream opens with a HEADERS frame, type 0x01, whereas control and
                // QPACK streams open with type 0x00, 0x02 or 0x03. The path in the request is not
                // examined.
                if (first != 0x01) {  // a unidirectional stream of the peer's
                  while (!(co_await s->Read(buf)).err) {
                  }
                  co_return;
                }
                std::vector<std::byte> out;
                PutFrame(out, 0x01, {std::byte(0), std::byte(0), std::byte(0xD9)});  // :status 200
                // The DATA header is written by hand so that the 64 MiB payload need not be copied
                // into a frame first. `out` ends up as 01 03 00 00 D9 for the headers, then 00 84
                // 00 00 00.
                PutVarint(out, 0x00);
                PutVarint(out, payload->size());
                co_await s->Write(out);
                co_await s->Write(*payload);
                s->CloseWrite();
                ++*served;
                while (!(co_await s->Read(buf)).err) {
                }
              }(*s, payload, served),
              "test h3");
        }
      }(*server, &payload, served),
      "test h3 server");

  test::ShellResult result;
  std::atomic<bool> finished{false};
  // The shell command blocks until the client exits, so it gets a thread of its own while this one
  // runs the server's coroutines.
  std::thread client([&] {
    result = test::Shell("cd " + dir.Path() + " && timeout 120 gtlsclient -q --exit-on-all-streams-close --download=" +
                         dir.Path() + " 127.0.0.1 " + std::to_string(port) + " https://localhost:" +
                         std::to_string(port) + "/body.bin >/dev/null 2>&1; echo $?");
    finished = true;
  });
  // Drive our server while the client runs.
  run.Run([&]() -> Task<void> {
    asio::steady_timer tick(run.executor());
    // 1200 waits of 100 ms make 120 seconds, the same limit `timeout` puts on the client, and both
    // lie within the 150 seconds given to Run.
    for (int i = 0; i < 1200 && !finished; ++i) {
      tick.expires_after(std::chrono::milliseconds(100));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }(), std::chrono::seconds(150));
  // Must come before the file is read: once the thread has ended the client has exited, and its
  // download is as complete as it will get.
  client.join();
  EXPECT_EQ(*served, 1);
  const auto got = ReadFile(dir.Path() + "/body.bin");
  EXPECT_EQ(got.size(), kBody);
  EXPECT_TRUE(got == std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
  (*server)->Close();
}

}  // namespace
}  // namespace ferrox::transport::quic
