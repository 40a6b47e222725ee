// The QUIC endpoint between our own client and server, against independent QUIC peers, and under a
// flood of Initials.
#include "transport/quic/endpoint.hpp"

#include <netinet/udp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/read_full.hpp"
#include "common/net/udp_conn.hpp"
#include "component/ca/verify.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/test_verifier.hpp"
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/select.hpp"

namespace ferrox::transport::quic {
namespace {

using common::net::Addr;
using common::net::UdpConn;
using testing::CoRunner;

std::shared_ptr<UdpConn> UdpOn(const Executor& ex, const char* ip = "127.0.0.1") {
  auto pc = UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
  EXPECT_TRUE(pc.has_value());
  return *pc;
}

// Both ends of a test from one CA: the server presents the leaf with its chain, the client trusts
// that CA's root. The leaf is issued by the member above it, so ca must stay declared first.
struct Pki {
  test::TestCA ca;
  test::IssuedCert leaf = ca.IssueLeaf();

  // (Overloads rather than default arguments: g++ 12 cannot build a default braced list inside a
  // coroutine.)
  ServerOptions Server() const { return Server({"test"}); }
  ClientOptions Client() const { return Client({"test"}); }
  ServerOptions Server(std::vector<std::string> alpn) const {
    ServerOptions o;
    o.alpn = std::move(alpn);
    o.datagrams = true;
    o.cert_chain_pem = ca.ChainPem(leaf);
    o.key_pem = leaf.key_pem;
    return o;
  }
  ClientOptions Client(std::vector<std::string> alpn) const {
    ClientOptions o;
    o.alpn = std::move(alpn);
    o.datagrams = true;
    o.server_name = "localhost";
    o.verify = TrustingTestRoot(ca);
    return o;
  }
};

Addr ServerAddr(const ServerPtr& s) { return s->LocalAddr(); }

// Serves every stream of every connection as an echo, and every datagram back to its sender.
Task<void> EchoServer(ServerPtr server, std::shared_ptr<ConnectionPtr> last) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return;
    *last = *c;
    auto conn = *c;
    // Two tasks per connection, so the accept loop goes straight back to Accept. The connection is
    // a parameter, not a capture: the lambda object dies with this statement, while parameters
    // live in the coroutine's frame.
    common::runtime::Spawn(
        conn->GetExecutor(),
        [](ConnectionPtr conn) -> Task<void> {
          for (;;) {
            auto d = co_await conn->ReceiveDatagram();
            if (!d) co_return;
            // The send's result is dropped: a datagram that cannot go out does not end the loop,
            // only a failed receive does.
            co_await conn->SendDatagram(*d);
          }
        }(conn),
        "test datagrams");
    common::runtime::Spawn(
        conn->GetExecutor(),
        [](ConnectionPtr conn) -> Task<void> {
          for (;;) {
            auto s = co_await conn->AcceptStream();
            if (!s) co_return;
            // Each stream echoes in its own task, so a long one does not hold up the streams
            // accepted after it.
            common::runtime::Spawn(
                conn->GetExecutor(),
                test::ServeEcho(*s, /*half_close=*/true),
                "test echo");
          }
        }(conn),
        "test streams");
  }
}

TEST(QuicEndpoint, StreamsDatagramsAndExporterBetweenOurPair) {
  CoRunner run;
  Pki pki;
  auto server = Server::Listen(UdpOn(run.executor()), pki.Server());
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto last = std::make_shared<ConnectionPtr>();
  common::runtime::Spawn(run.executor(), EchoServer(*server, last), "test server");
  // Run drives the task to its end within this statement, so the lambda and what it captures by
  // reference outlive it.
  run.Run([&]() -> Task<void> {
    auto c = co_await Dial(UdpOn(run.executor()), ServerAddr(*server), pki.Client());
    // A failed ASSERT returns with a plain return, which a coroutine does not allow; hence EXPECT
    // followed by co_return.
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) co_return;
    auto conn = *c;
    EXPECT_EQ(conn->Alpn(), std::string("test"));

    // A 64 MiB stream comes back byte for byte.
    auto s = co_await conn->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (s) co_await test::ExpectEcho(*s, 7, std::vector<std::byte>{}, 64u << 20);

    // Datagrams of several sizes, each echoed.
    const std::vector<size_t> sizes = {1, 100, 1100};
    // One datagram in flight at a time: the next one received can then only be the echo of the one
    // just sent.
    for (size_t size : sizes) {
      auto d = test::RandomPayload(size, static_cast<uint32_t>(size));
      // SendDatagram gives back an error that tests true when set, so EXPECT_FALSE means it was
      // sent.
      EXPECT_FALSE(co_await conn->SendDatagram(d));
      auto back = co_await conn->ReceiveDatagram();
      EXPECT_TRUE(back.has_value());
      if (back) {
        EXPECT_TRUE(*back == d);
      }
    }
    // 70000 bytes is more than the 65535 that UDP's length field can express, so this send has to
    // report an error.
    EXPECT_TRUE(co_await conn->SendDatagram(test::RandomPayload(70000, 1)));

    // Both ends derive the same exporter secret.
    const std::string ctx = "ctx";
    auto mine = conn->ExportKeyingMaterial("EXPORTER-test", std::as_bytes(std::span<const char>(ctx.data(), ctx.size())), 32);
    // EchoServer fills *last when it accepts, and the echoes above have already passed through
    // that connection, so it is set by now. Label, context and length all enter the derivation and
    // must match the client's call.
    auto theirs = (*last)->ExportKeyingMaterial("EXPORTER-test", std::as_bytes(std::span<const char>(ctx.data(), ctx.size())), 32);
    EXPECT_TRUE(mine.has_value() && theirs.has_value());
    if (mine && theirs) {
      EXPECT_TRUE(*mine == *theirs);
    }
    conn->Close();
  }(), std::chrono::seconds(120));
  (*server)->Close();
}

TEST(QuicEndpoint, HandshakeFailsOnABadCertificateOrAlpn) {
  CoRunner run;
  Pki pki;
  test::TestCA other("other");
  auto server = Server::Listen(UdpOn(run.executor()), pki.Server());
  ASSERT_TRUE(server.has_value());
  struct Case {
    const char* name;
    ClientOptions options;
  };
  // Each case changes one thing in options that otherwise connect, so a failed dial can be put
  // down to that change.
  std::vector<Case> cases;
  cases.push_back({"other root", pki.Client()});
  cases.back().options.verify = TrustingTestRoot(other);
  cases.push_back({"other name", pki.Client()});
  cases.back().options.server_name = "elsewhere.example";
  cases.push_back({"no common alpn", pki.Client({"nope"})});
  for (auto& tc : cases) {
    run.Run([&]() -> Task<void> {
      auto c = co_await Dial(UdpOn(run.executor()), ServerAddr(*server), tc.options);
      EXPECT_FALSE(c.has_value()) << tc.name;
    }());
  }
  (*server)->Close();
}

TEST(QuicEndpoint, OurSendersCarryStreamsThroughNgtcp2) {
  CoRunner run;
  Pki pki;
  auto server = Server::Listen(UdpOn(run.executor()), pki.Server());
  ASSERT_TRUE(server.has_value());
  auto last = std::make_shared<ConnectionPtr>();
  common::runtime::Spawn(run.executor(), EchoServer(*server, last), "test server");
  // Factories rather than senders: each dial gets a congestion state of its own. Four of them pass
  // on the datagram size they are called with; brutal ignores it and takes a fixed figure.
  const std::vector<std::pair<const char*, SenderFactory>> senders = {
      {"bbr", [](uint16_t size) { return congestion::NewSender("bbr", 0, size); }},
      {"bbr_zuna_v1", [](uint16_t size) { return congestion::NewSender("bbr_zuna_v1", 0, size); }},
      {"cubic", [](uint16_t size) { return congestion::NewSender("cubic", 0, size); }},
      {"new_reno", [](uint16_t size) { return congestion::NewSender("new_reno", 0, size); }},
      {"brutal", [](uint16_t) { return std::make_unique<congestion::BrutalSender>(50'000'000); }},
  };
  for (const auto& [name, factory] : senders) {
    run.Run([&]() -> Task<void> {
      auto o = pki.Client();
      // Only the client's side is replaced. The upload runs under the sender being tested, the
      // echo back under the server's default.
      o.sender = factory;
      auto c = co_await Dial(UdpOn(run.executor()), ServerAddr(*server), o);
      EXPECT_TRUE(c.has_value()) << name;
      if (!c) co_return;
      // The echo alone would also pass if the option were ignored, so check that a sender was
      // installed.
      EXPECT_NE((*c)->Sender(), nullptr) << name;
      auto s = co_await (*c)->OpenStream();
      if (s) co_await test::ExpectEcho(*s, 3, std::vector<std::byte>{}, 1u << 20);
      (*c)->Close();
    }(), std::chrono::seconds(60));
  }
  (*server)->Close();
}

// A UDP socket that refuses segmented sends: checksums off (SO_NO_CHECK) rule the kernel's
// segmentation out. False when this kernel segments such a socket's sends all the same.
bool RefuseSegments(const std::shared_ptr<UdpConn>& pc) {
  int on = 1;
  if (::setsockopt(pc->NativeHandle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)) != 0) return false;
  // The probe goes to the socket's own address, which needs no second socket. 200 bytes in
  // segments of 100 would make two datagrams; if the kernel takes them they land in this socket's
  // queue, but then the caller skips the test.
  sockaddr_in self{};
  socklen_t len = sizeof(self);
  ::getsockname(pc->NativeHandle(), reinterpret_cast<sockaddr*>(&self), &len);
  char data[200] = {};
  iovec iov{data, sizeof(data)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &self;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  // CMSG_LEN counts the header and the two bytes of data, while the buffer above is sized by
  // CMSG_SPACE, which adds the trailing padding.
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg = 100;
  // Copied with memcpy because CMSG_DATA is not promised to be aligned for the value's type.
  std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
  return ::sendmsg(pc->NativeHandle(), &msg, MSG_DONTWAIT) < 0;
}

// Where the socket refuses segmentation, runs leave one datagram per write, each exact, and a QUIC
// stream over such a socket still arrives byte for byte.
TEST(QuicEndpoint, SegmentedSendsFallBackToOnePerDatagram) {
  CoRunner run;
  Pki pki;
  auto refusing = UdpOn(run.executor());
  if (!RefuseSegments(refusing)) GTEST_SKIP() << "this kernel segments sends without checksums";
  run.Run([&]() -> Task<void> {
    auto reader = UdpOn(run.executor());
    // 4100 bytes: three full segments and a tail of 500, so four datagrams.
    std::vector<std::byte> data(3 * 1200 + 500);
    // The pattern tells segments apart: they start with the bytes 0, 209, 162 and 115 (byte 1200
    // is 8400 + 1 = 8401, or 209 modulo 256). A swapped or repeated segment fails the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7 + i / 1200);
    // Twice: once finding out, once with the refusal remembered.
    for (int round = 0; round < 2; ++round) {
      auto w = co_await refusing->WriteSegments(data, 1200, reader->LocalAddr());
      EXPECT_FALSE(w.err) << round;
      // The count covers the whole run, even though it left as separate datagrams.
      EXPECT_EQ(w.n, data.size()) << round;
      // Larger than a segment, so datagrams wrongly joined show up as a wrong length instead of
      // being cut to 1200.
      std::vector<std::byte> buf(4096);
      for (size_t at = 0; at < data.size(); at += 1200) {
        // 1200 at offsets 0, 1200 and 2400, then 4100 - 3600 = 500 at the last.
        const size_t want = std::min<size_t>(1200, data.size() - at);
        auto r = co_await reader->ReadFrom(buf);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.n, want) << round << " at " << at;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(r.n, want)),
                               data.begin() + static_cast<std::ptrdiff_t>(at)))
            << round << " at " << at;
      }
    }
    reader->Close();
  }());

  // The same socket now carries the server, with the refusal already remembered, so the 4 MiB
  // echoed back goes out through the fallback.
  auto server = Server::Listen(refusing, pki.Server());
  ASSERT_TRUE(server.has_value());
  auto last = std::make_shared<ConnectionPtr>();
  common::runtime::Spawn(run.executor(), EchoServer(*server, last), "test server");
  run.Run([&]() -> Task<void> {
    auto c = co_await Dial(UdpOn(run.executor()), ServerAddr(*server), pki.Client());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto s = co_await (*c)->OpenStream();
    EXPECT_TRUE(s.has_value());
    if (s) co_await test::ExpectEcho(*s, 5, std::vector<std::byte>{}, 4u << 20);
    (*c)->Close();
  }(), std::chrono::seconds(60));
  (*server)->Close();
}

// A datagram connection that sends and never receives: a client behind it never gets past its
// first flight.
class MuteConn final : public common::net::PacketConn {
 public:
  explicit MuteConn(std::shared_ptr<UdpConn> inner) : inner_(std::move(inner)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override {
    // A timer that never expires stands in for the read; only Close wakes it.
    asio::steady_timer t(inner_->GetExecutor(), asio::steady_timer::time_point::max());
    timer_ = &t;
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer lives in this coroutine's frame, so the pointer must be cleared before the frame
    // goes, or a later Close would cancel a dead timer.
    timer_ = nullptr;
    co_return ReadFromResult{0, {}, Error::Closed()};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    // Counted before the write finishes: it tells that a send was attempted.
    ++sent;
    co_return co_await inner_->WriteTo(data, to);
  }
  Error Close() override {
    // Without the cancel a parked ReadFrom would never resume.
    if (timer_) timer_->cancel();
    return inner_->Close();
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  int sent = 0;

 private:
  std::shared_ptr<UdpConn> inner_;
  asio::steady_timer* timer_ = nullptr;
};

TEST(QuicEndpoint, InitialFloodFromOneAddressIsBounded) {
  CoRunner run;
  Pki pki;
  auto opts = pki.Server();
  opts.max_half_open_per_ip = 4;
  auto server = Server::Listen(UdpOn(run.executor()), opts);
  ASSERT_TRUE(server.has_value());
  auto last = std::make_shared<ConnectionPtr>();
  common::runtime::Spawn(run.executor(), EchoServer(*server, last), "test server");
  run.Run([&]() -> Task<void> {
    // Twenty clients from 127.0.0.2 that never answer.
    std::vector<std::shared_ptr<MuteConn>> mutes;
    auto flood_opts = pki.Client();
    flood_opts.handshake_timeout = std::chrono::seconds(1);
    auto done = std::make_shared<int>(0);
    for (int i = 0; i < 20; ++i) {
      mutes.push_back(std::make_shared<MuteConn>(UdpOn(run.executor(), "127.0.0.2")));
      common::runtime::Spawn(
          run.executor(),
          [](std::shared_ptr<MuteConn> m, Addr to, ClientOptions o, std::shared_ptr<int> done) -> Task<void> {
            auto c = co_await Dial(m, to, o);
            EXPECT_FALSE(c.has_value());
            ++*done;
          }(mutes.back(), ServerAddr(*server), flood_opts, done),
          "flood");
    }
    asio::steady_timer tick(run.executor());
    // Waits up to 500 × 10 ms = 5 s for each mute client to have sent something.
    for (int i = 0; i < 500 && std::ranges::any_of(mutes, [](auto& m) { return m->sent == 0; }); ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The server reads in order: once a later client from elsewhere is through, every Initial of
    // the flood has been seen.
    auto c = co_await Dial(UdpOn(run.executor()), ServerAddr(*server), pki.Client());
    EXPECT_TRUE(c.has_value());
    // Dial can return before the server's Accept has handed the connection to EchoServer, so wait
    // for it.
    for (int i = 0; i < 500 && !*last; ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_TRUE(*last);
    // Twenty clients tried and exactly four are held; the finished connection no longer counts as
    // half open.
    EXPECT_EQ((*server)->HalfOpen(), 4u);
    if (c) (*c)->Close();
    // The dials end by their own 1 s timeout. Closing the sockets only afterwards keeps a closed
    // socket from being what made them fail.
    for (int i = 0; i < 500 && *done < 20; ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_EQ(*done, 20);
    for (auto& m : mutes) m->Close();
  }());
  (*server)->Close();
}

}  // namespace
}  // namespace ferrox::transport::quic
