// TrustTunnel: the UDP frames and 16-byte addresses byte for byte, the Basic credentials, our
// client against our service over cleartext HTTP/2 (streams half-closing both ways, datagrams, what
// the service answers to each target and to refused requests), the client's failures and probes,
// and the pool's choice of clients.
#include <gtest/gtest.h>

#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/fixture.hpp"
#include "component/http/h2_connector.hpp"
#include "support/bytes_conn.hpp"
#include "support/carrier_echo.hpp"
#include "support/co_run.hpp"
#include "support/h2_front.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/test_verifier.hpp"
#include "transport/trusttunnel/client.hpp"
#include "transport/trusttunnel/conn.hpp"
#include "transport/trusttunnel/service.hpp"

namespace ferrox::transport::trusttunnel {
namespace {

namespace http = component::http;
namespace net = common::net;
using ferrox::testing::CoRunner;

// The parse result is dereferenced unchecked, so the text must be a literal IP and port, with
// brackets around IPv6.
net::Addr UdpTo(std::string_view text) { return net::Addr::Udp(*net::AddrPort::Parse(text)); }

TEST(TrustTunnelWire, FramesByteForByte) {
  // 0x2e is 46, the bytes after the length field: 16 + 2 for the source, 16 + 2 for the
  // destination, 1 + 6 for the name and its length byte, and 3 of payload. The source is left
  // zero.
  auto client = ClientFrameHeader(UdpTo("1.2.3.4:53"), 3);
  ASSERT_TRUE(client);
  EXPECT_EQ(test::HexText(*client),
            "0000002e" + std::string(36, '0') + std::string(24, '0') + "01020304" + "0035" + "06" + "666572726f78");
  // The service's frame has no name, so 36 address bytes and 10 of payload also make 46. Here the
  // source is filled in and the destination is zero.
  auto server = ServerFrameHeader(UdpTo("8.8.8.8:53"), 10);
  ASSERT_TRUE(server);
  EXPECT_EQ(test::HexText(*server), "0000002e" + std::string(24, '0') + "08080808" + "0035" + std::string(36, '0'));
  // The frame has room for a 16-byte IP only, so a host name is refused and not resolved.
  auto named = ClientFrameHeader(net::Addr("udp", "example.com", 53), 3);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "only support IP");
  // A length that would wrap is never written.
  EXPECT_TRUE(ServerFrameHeader(UdpTo("8.8.8.8:53"), kMaxPayload));
  // The header is built from the size alone, so the limit can be tested without allocating such a
  // payload.
  auto huge = ServerFrameHeader(UdpTo("8.8.8.8:53"), kMaxPayload + 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "udp payload too large");

  // Frames read back through a stream that hands out three bytes at a time.
  CoRunner run;
  // The frames lie back to back with nothing between them, so a wrong length in one would spoil
  // the reading of the next. The empty payload in the middle checks that a frame without data is
  // still a frame.
  std::string stream;
  for (auto [to, payload] : {std::pair{"[::ffff:1.2.3.4]:7", "mapped"}, {"[::1]:9", ""}, {"0.0.0.0:1", "zero"}}) {
    auto head = *ClientFrameHeader(UdpTo(to), std::string_view(payload).size());
    stream += ferrox::testing::Text(head) + payload;
  }
  auto conn = std::make_shared<ferrox::testing::BytesConn>(run.executor(), stream);
  for (auto [to, payload] : {std::pair{"[::ffff:1.2.3.4]:7", "mapped"}, {"[::1]:9", ""}, {"0.0.0.0:1", "zero"}}) {
    std::array<std::byte, 64> buf;
    // The flag picks the layout: a client's frame has the name between the addresses and the
    // payload, and without the flag those bytes would count as payload.
    auto frame = run.Run(ReadFrameFrom(*conn, buf, /*from_client=*/true));
    ASSERT_TRUE(frame) << frame.error().Message();
    // The mapped address must come back in its mapped form and not as 1.2.3.4.
    EXPECT_EQ(frame->addr.String(), to);
    EXPECT_EQ(ferrox::testing::Text(std::span(buf).first(frame->n)), payload);
  }
}

TEST(TrustTunnelWire, SixteenByteAddresses) {
  struct Case {
    std::string hex;
    std::string ip;
  } cases[] = {
      {std::string(32, '0'), "0.0.0.0"},
      {std::string(30, '0') + "01", "::1"},
      {std::string(24, '0') + "01020304", "1.2.3.4"},
      {std::string(20, '0') + "ffff01020304", "::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto bytes = test::HexBytes(c.hex);
    net::IPAddr ip = Parse16(std::span<const std::byte, 16>(bytes.data(), 16));
    EXPECT_EQ(ip.String(), c.ip) << c.hex;
    std::array<std::byte, 16> back;
    Put16(ip, back);
    if (c.ip != "0.0.0.0") EXPECT_EQ(test::HexText(back), c.hex);
  }
}

TEST(TrustTunnelWire, BadLengthsAndShortBuffers) {
  CoRunner run;
  // 0x23 is 35, one less than the 36 address bytes each frame needs. 0x28 is 40, but a client's
  // frame with a 6-byte name needs 36 + 1 + 6 = 43. 0x30 is 48 and leaves 12 payload bytes for a
  // buffer of 4. The last row ends inside the 4-byte length itself.
  struct Case {
    std::string hex;
    bool from_client;
    size_t room;
    std::string error;
  } cases[] = {
      {"00000023" + std::string(72, '0'), false, 64, "invalid udp length: 35"},
      {"00000028" + std::string(72, '0') + "06" + "666572726f78", true, 64, "invalid udp length: 40"},
      {"00000030" + std::string(72, '0') + "0102030405060708090a0b0c", false, 4, "short buffer"},
      {"000000", false, 64, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto bytes = test::HexBytes(c.hex);
    auto conn = std::make_shared<ferrox::testing::BytesConn>(run.executor(), ferrox::testing::Text(bytes));
    std::vector<std::byte> buf(c.room);
    auto frame = run.Run(ReadFrameFrom(*conn, buf, c.from_client));
    // A short buffer fails the read outright; the payload is not cut to fit.
    ASSERT_FALSE(frame) << c.hex;
    EXPECT_EQ(frame.error().Message(), c.error);
  }
}

TEST(TrustTunnelWire, BasicCredentials) {
  // The password holds a colon on purpose: reading the value back must split at the first colon
  // only, giving "alice" and "pa:ss".
  EXPECT_EQ(BasicAuth("alice", "pa:ss"), "Basic YWxpY2U6cGE6c3M=");
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"Basic YWxpY2U6cGE6c3M=", std::pair<std::string, std::string>{"alice", "pa:ss"}},
      {"basic YWxpY2U6cGE6c3M=", std::pair<std::string, std::string>{"alice", "pa:ss"}},
      {"Basic", std::nullopt},
      {"Basic YWxpY2U=", std::nullopt},        // no colon
      {"Basic YWxpY2U6cGE6c3M", std::nullopt},  // unpadded
      {"Bearer YWxpY2U6cGE6c3M=", std::nullopt},
  };
  // The scheme matches in either case. A missing value, a missing colon, missing padding or
  // another scheme gives no credentials at all, never half a pair.
  for (const auto& c : cases) EXPECT_EQ(ParseBasicAuth(c.value), c.want) << c.value;
}

// A cleartext service on loopback (and, given a certificate, HTTP/3 on a UDP socket beside it)
// whose stream handler echoes and whose packet handler sends each datagram back from where it was
// addressed.
class EchoService {
 public:
  // The stream handler captures this object, so the service has to be closed before the members go
  // away; the destructor sees to that.
  explicit EchoService(Executor ex, const test::TestCA* ca = nullptr) {
    ServiceOptions o;
    o.users = {{"alice", "secret"}};
    o.on_stream = [this](net::ConnPtr c, TunnelInfo info) -> Task<void> {
      // Recorded before the echo starts, so a client that has its echo back can count on the
      // target being listed.
      targets_.push_back(info.destination.String());
      // Port 9: the service's end of the tunnel is given a deadline already passed.
      if (info.destination.Port() == 9) c->SetDeadline(net::DeadlineAfter(-std::chrono::seconds(1)));
      co_await test::EchoHalfClosing(c);
    };
    // One loop serves every destination of the tunnel. On this side the address from ReadFrom is
    // the one the client sent to, and handing it to WriteTo makes the echo appear to come from
    // there. Any read or write error ends the loop and closes the connection.
    o.on_packets = [](net::PacketConnPtr pc, TunnelInfo) -> Task<void> {
      std::vector<std::byte> buf(2048);
      for (;;) {
        auto r = co_await pc->ReadFrom(buf);
        if (r.err) break;
        if ((co_await pc->WriteTo(std::span(buf).first(r.n), r.from)).err) break;
      }
      pc->Close();
    };
    service_ = std::make_unique<Service>(std::move(o));
    // Port 0 lets the system pick a free port, which Port() then reads back for the clients.
    listener_ = *net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ferrox::testing::Spawn(ex, service_->Serve(listener_));
    if (ca) {
      auto leaf = ca->IssueLeaf();
      transport::quic::ServerOptions q;
      // Both ends must offer the same ALPN, so this matches the "h3" in the client's QUIC dial
      // below.
      q.alpn = {"h3"};
      q.datagrams = true;
      q.cert_chain_pem = ca->ChainPem(leaf);
      q.key_pem = leaf.key_pem;
      auto udp = *net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      quic_ = *transport::quic::Server::Listen(udp, q);
      common::runtime::Spawn(ex, service_->ServeQuic(quic_), "test trusttunnel h3");
    }
  }
  // Ending through the service itself is the quiet way out: no "server close" record is logged.
  ~EchoService() { service_->Close(); }
  // Ends serving beneath the service, as a failing socket would.
  void CloseSockets() {
    // The service is not told, so its serving loops end with an error that they did not ask for
    // and have to log.
    listener_->Close();
    if (quic_) quic_->Close();
  }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  // Only valid when the service was built with a certificate, as there is no QUIC server
  // otherwise.
  net::Addr QuicAddr() const { return quic_->LocalAddr(); }
  // Filled by the stream handler alone; packet tunnels, the service's own targets and refused
  // requests leave no entry.
  std::vector<std::string> targets_;

 private:
  std::unique_ptr<Service> service_;
  std::shared_ptr<net::TcpListener> listener_;
  transport::quic::ServerPtr quic_;
};

// The user name and default password match the single user EchoService accepts; a test passes
// another password to be refused.
ClientOptions LoopbackClient(uint16_t port, std::string password = "secret") {
  return ClientOptions{.dial = test::LoopbackDial(port),
                       .server = fmt::format("127.0.0.1:{}", port),
                       .username = "alice",
                       .password = std::move(password)};
}

// HTTP/2 over the TCP listener, or HTTP/3 over QUIC beside it.
class TrustTunnelCarriers : public ::testing::TestWithParam<bool> {};

TEST_P(TrustTunnelCarriers, StreamsAndDatagramsThroughOurClient) {
  ferrox::testing::http::IoThread io;
  test::TestCA ca;
  EchoService service(io.executor(), &ca);
  ClientOptions options = LoopbackClient(service.Port());
  if (GetParam()) {
    // Set in the H3 run only. The address is copied into the closure but the CA is held by
    // reference, so the CA must outlive the client's dials.
    options.quic_dial = [&ca, to = service.QuicAddr()](const context::ContextPtr&)
        -> Task<Result<transport::quic::ConnectionPtr>> {
      // Each dial binds a UDP socket of its own on a port the system picks, using the executor the
      // coroutine runs on.
      auto udp = net::UdpConn::Listen(co_await asio::this_coro::executor,
                                      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      if (!udp) co_return udp.error();
      transport::quic::ClientOptions q;
      q.alpn = {"h3"};
      q.datagrams = true;
      q.server_name = "localhost";
      q.verify = transport::quic::TrustingTestRoot(ca);
      co_return co_await transport::quic::Dial(*udp, to, q);
    };
  }
  auto client = *Client::New(options);
  // The coroutine lambda is a temporary that lives until the end of this statement, so its
  // captures hold only while Await is waiting for it.
  io.Await([&]() -> Task<bool> {
    // 4 << 20 is 4 MiB, far more than a single read or frame carries, so the echo has to flow in
    // many pieces; the later streams are small.
    co_await test::ExpectHalfClosingEcho(client->Dial("127.0.0.1:80"), 1, 4 << 20);
    co_await test::ExpectHalfClosingEcho(client->Dial("[::ffff:10.0.0.1]:443"), 2, 1000);
    // A leading underscore alone does not make a target special; a name the service does not
    // reserve reaches the handler unchanged.
    co_await test::ExpectHalfClosingEcho(client->Dial("_abcd:7"), 3, 10);
    auto pc = client->ListenPacket();
    // Both destinations share one packet connection, since each frame carries its own address.
    for (auto to : {"10.1.2.3:53", "[2001:db8::1]:5353"}) {
      const std::string payload = fmt::format("to {}", to);
      auto w = co_await pc->WriteTo(ferrox::testing::Bytes(payload), UdpTo(to));
      EXPECT_FALSE(w.err) << w.err.Message();
      std::array<std::byte, 256> buf;
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(ferrox::testing::Text(std::span(buf).first(r.n)), payload);
      // The echo must name the address the datagram was sent to, not the service's own.
      EXPECT_EQ(r.from.String(), to);
    }
    pc->Close();
    co_return true;
  }(), std::chrono::seconds(60));
  EXPECT_EQ(service.targets_, (std::vector<std::string>{"127.0.0.1:80", "10.0.0.1:443", "_abcd:7"}));
  // The count may fall a little after the close, so it is waited for and not read once.
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return client->Count() == 0; }));
  client->Close();
}

INSTANTIATE_TEST_SUITE_P(Http, TrustTunnelCarriers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "H3" : "H2"; });

// What the service answers, by target, method and credentials, seen on a raw HTTP/2 connection.
TEST(TrustTunnelService, AnswersByTargetAndCredentials) {
  ferrox::testing::http::IoThread io;
  EchoService service(io.executor());
  // The capture has to be in place before the first request, or an early record would be missed.
  ferrox::testing::LogCapture logs;
  http::H2Connector connector(test::LoopbackDial(service.Port()), nullptr, "");
  // The last two rows fix the order of the checks: a GET with good credentials gets 405, while a
  // POST without any gets 407, so credentials are looked at before the method. "_udp2" gets 200
  // first and fails only later, when its first frame does not arrive.
  struct Case {
    std::string method;
    std::string target;
    std::string auth;
    unsigned status;
    std::string log;  // an error record the request leaves
  } cases[] = {
      {"CONNECT", "_check", BasicAuth("alice", "secret"), 200, ""},
      {"CONNECT", "_icmp", BasicAuth("alice", "secret"), 501, ""},
      {"CONNECT", "_udp2", BasicAuth("alice", "secret"), 200, "read first packet of "},
      {"CONNECT", "example.com:443", BasicAuth("alice", "wrong"), 407, "authorization failed"},
      {"CONNECT", "example.com:443", BasicAuth("mallory", "secret"), 407, "authorization failed"},
      {"CONNECT", "example.com:443", "", 407, "authorization failed"},
      {"GET", "/", BasicAuth("alice", "secret"), 405, "unexpected HTTP method GET"},
      {"POST", "/", "", 407, "authorization failed"},
  };
  for (const auto& c : cases) {
    io.Await([&]() -> Task<bool> {
      auto session = co_await connector.Session(nullptr);
      EXPECT_TRUE(session);
      if (!session) co_return false;
      http::Request request;
      request.method = c.method;
      if (!c.auth.empty()) request.headers.Add("Proxy-Authorization", c.auth);
      const bool connect = c.method == "CONNECT";
      // A CONNECT names its target as the authority and has no path; other methods go to
      // "localhost" with the target as the path.
      auto channel = co_await (*session)->OpenStream(request, "http", connect ? c.target : "localhost",
                                                    connect ? "" : c.target);
      EXPECT_TRUE(channel);
      if (!channel) co_return false;
      // The "_udp2" stream ends before its first frame is whole.
      (*channel)->CloseWrite();
      auto head = co_await (*channel)->ResponseHead();
      EXPECT_TRUE(head) << c.target;
      if (head) EXPECT_EQ(head->status, c.status) << c.method << " " << c.target;
      std::array<std::byte, 16> buf;
      // Refused or accepted, every answer here has an empty body and a clean end, so the first
      // read gives 0 bytes and EOF and not a reset.
      auto r = co_await (*channel)->Read(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err.IsEOF()) << c.target << ": " << r.err.Message();
      co_return true;
    }());
    // The record may be written after the answer has reached the client, hence the wait.
    if (!c.log.empty()) EXPECT_TRUE(logs.WaitFor(c.log)) << c.target;
  }
  // The reserved names are answered by the service itself and the rest is refused, so the stream
  // handler never runs.
  EXPECT_TRUE(service.targets_.empty());
  connector.Close();
}

// Serving that ends other than by the service's Close is logged; a Close is not.
TEST(TrustTunnelService, ServingEndedBeneathIsLogged) {
  ferrox::testing::http::IoThread io;
  test::TestCA ca;
  ferrox::testing::LogCapture logs;
  {
    // Built and destroyed at once, this service ends through Close and must add nothing to the
    // count below.
    EchoService closed(io.executor(), &ca);
  }
  EchoService service(io.executor(), &ca);
  service.CloseSockets();
  EXPECT_TRUE(logs.WaitFor("HTTP server close: use of closed network connection"));
  EXPECT_TRUE(logs.WaitFor("HTTP3 server close: use of closed network connection"));
  // Counted after both records have arrived: one for HTTP/2 and one for HTTP/3. A third would mean
  // that the service closed properly was logged too.
  EXPECT_EQ(logs.Count("server close: "), 2) << logs.Text();
}

// One deadline for both directions, on either end: when it passes the tunnel is closed (a read
// waiting in it ends), one already passed closes at once, and the zero deadline withdraws one.
TEST(TrustTunnelConn, DeadlineEndsTheTunnel) {
  ferrox::testing::http::IoThread io;
  EchoService service(io.executor());
  auto client = *Client::New(LoopbackClient(service.Port()));
  // kNone leaves the client's end alone; it serves the row where the service sets the deadline on
  // its own end.
  enum class When { kNone, kPassed, kSoon, kWithdrawn };
  struct Case {
    std::string name;
    When when;
    bool packets;
    // Only the last row overrides this, with port 9, for which EchoService sets a deadline already
    // passed.
    std::string target = "127.0.0.1:80";
  } cases[] = {
      {"stream, passed", When::kPassed, false},
      {"stream, soon", When::kSoon, false},
      {"stream, withdrawn", When::kWithdrawn, false},
      {"packets, passed", When::kPassed, true},
      {"packets, soon", When::kSoon, true},
      {"packets, withdrawn", When::kWithdrawn, true},
      {"service's end, passed", When::kNone, false, "127.0.0.1:9"},
  };
  const auto to = UdpTo("10.1.2.3:53");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io.Await([&]() -> Task<bool> {
      net::ConnPtr conn;
      net::PacketConnPtr pc;
      std::array<std::byte, 64> buf;
      // One round through the tunnel; whether it came back.
      auto round = [&](std::string text) -> Task<bool> {
        if (pc) {
          if ((co_await pc->WriteTo(ferrox::testing::Bytes(text), to)).err) co_return false;
          auto r = co_await pc->ReadFrom(buf);
          co_return !r.err && ferrox::testing::Text(std::span(buf).first(r.n)) == text;
        }
        if ((co_await conn->Write(ferrox::testing::Bytes(text))).err) co_return false;
        auto r = co_await conn->Read(buf);
        co_return !r.err && ferrox::testing::Text(std::span(buf).first(r.n)) == text;
      };
      if (c.packets) {
        pc = client->ListenPacket();
      } else {
        conn = client->Dial(c.target);
      }
      const bool service_end = c.target != "127.0.0.1:80";
      // This round also makes sure the tunnel is up before a deadline is set on it. When the
      // service's end has expired at once, the echo cannot come back and the round has to fail.
      EXPECT_EQ(co_await round("before"), !service_end);
      auto set = [&](net::Deadline d) { return pc ? pc->SetDeadline(d) : conn->SetDeadline(d); };
      switch (c.when) {
        case When::kNone: break;
        case When::kPassed: set(net::DeadlineAfter(-std::chrono::seconds(1))); break;
        case When::kSoon: set(net::DeadlineAfter(std::chrono::milliseconds(100))); break;
        case When::kWithdrawn:
          set(net::DeadlineAfter(std::chrono::milliseconds(100)));
          set(net::kNoDeadline);
          // 300 ms is well past the 100 ms deadline, so one that was not really withdrawn would
          // have closed the tunnel before the next round.
          co_await SleepFor(std::chrono::milliseconds(300));
          break;
      }
      const bool open = c.when == When::kWithdrawn;
      if (open) {
        EXPECT_TRUE(co_await round("after"));
      } else if (pc) {
        // Nothing was sent since the last echo, so no data can end this read; with the 100 ms
        // deadline it starts waiting first and is ended by the deadline.
        EXPECT_TRUE((co_await pc->ReadFrom(buf)).err);
      } else {
        EXPECT_TRUE((co_await conn->Read(buf)).err);
      }
      // A tunnel its deadline has ended is still closed here; the count after the loop must come
      // to exactly zero, with no stream left over or taken off twice.
      if (pc) pc->Close();
      if (conn) conn->Close();
      co_return true;
    }());
  }
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return client->Count() == 0; }));
  client->Close();
}

TEST(TrustTunnelClient, FailuresShowOnFirstRead) {
  ferrox::testing::http::IoThread io;
  EchoService service(io.executor());
  auto refused = *Client::New(LoopbackClient(service.Port(), "wrong"));
  // No service was started on this port, so the dial itself fails and not the request.
  ClientOptions nowhere_options = LoopbackClient(test::FreePort());
  auto nowhere = *Client::New(nowhere_options);
  io.Await([&]() -> Task<bool> {
    std::array<std::byte, 16> buf;
    // Dial hands back a connection at once, before the service has answered, so a refusal has
    // nowhere to show but in the first read or write.
    auto conn = refused->Dial("127.0.0.1:80");
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(r.err.Message(), "unexpected status code: 407");
    EXPECT_TRUE((co_await conn->Write(ferrox::testing::Bytes("late"))).err);
    auto pc = refused->ListenPacket();
    auto p = co_await pc->ReadFrom(buf);
    EXPECT_EQ(p.err.Message(), "unexpected status code: 407");
    auto dead = nowhere->Dial("127.0.0.1:80");
    r = co_await dead->Read(buf);
    EXPECT_TRUE(r.err);
    // Only a part of the message is compared, as the rest of its wording comes from the system.
    EXPECT_NE(r.err.Message().find("refused"), std::string::npos) << r.err.Message();
    // The stream is counted until it is closed, once however often.
    EXPECT_EQ(nowhere->Count(), 1);
    dead->Close();
    dead->Close();
    EXPECT_EQ(nowhere->Count(), 0);
    // Probes are answered, refused the same way, and not counted.
    auto healthy = *Client::New(LoopbackClient(service.Port()));
    // HealthCheck returns an error value, so false means that the probe succeeded.
    EXPECT_FALSE(co_await healthy->HealthCheck(context::Context::Background()));
    EXPECT_EQ((co_await refused->HealthCheck(context::Context::Background())).Message(),
              "unexpected status code: 407");
    EXPECT_EQ(healthy->Count(), 0);
    healthy->Close();
    co_return true;
  }());
  // A list without h2 is turned down when the client is made, before any dial; leaving the list
  // out, as LoopbackClient does, is accepted.
  EXPECT_FALSE(Client::New(ClientOptions{.alpn = {"http/1.1"}}));
  EXPECT_EQ(Client::New(ClientOptions{.alpn = {"http/1.1"}}).error().Message(), "require alpn h2");
  refused->Close();
  nowhere->Close();
}

// The pool's choice, seen through the clients' open-stream counts. The dial never succeeds: the
// streams stay counted until closed, which is all the choice looks at.
TEST(TrustTunnelClient, PoolChoosesByOpenStreams) {
  // Zero in a limit means that it is not set. In the second row five streams fill the first client
  // and the sixth opens another, 5 + 1. With max_streams 4, nine dials spread as 4 + 4 + 1 over
  // three clients. In the last row two clients take all 30 streams, because the limit of 2
  // outweighs the wish for fewer than 10 on each.
  struct Case {
    int max_connections, min_streams, max_streams;
    int dials;
    size_t clients;
  } cases[] = {
      {0, 0, 0, 5, 1},    // defaults: reuse below 5 streams
      {0, 0, 0, 6, 2},    // the sixth stream opens a second client
      {0, 0, 0, 100, 8},  // never more than 8
      {0, 3, 0, 4, 4},    // max_connections 0 and no max_streams: a busy client never serves again
      {0, 0, 4, 9, 3},    // reuse below 4 streams, no upper bound on clients
      {2, 10, 0, 30, 2},  // at the connection limit the least loaded is always reused
  };
  for (const auto& c : cases) {
    ClientOptions o{.dial = [](const context::ContextPtr&) -> Task<Result<net::ConnPtr>> {
                      co_return Error::New("no dial in this test");
                    },
                    .server = "127.0.0.1:1",
                    .max_connections = c.max_connections,
                    .min_streams = c.min_streams,
                    .max_streams = c.max_streams};
    auto pool = *PoolClient::New(o);
    std::vector<net::ConnPtr> open;
    // The connections are kept so that their streams stay counted while later dials choose. Dial
    // succeeds even though the dial function fails, because the failure belongs to the stream and
    // not to the choice.
    for (int i = 0; i < c.dials; ++i) open.push_back(*pool->Dial("127.0.0.1:80"));
    EXPECT_EQ(pool->Size(), c.clients) << c.max_connections << "/" << c.min_streams << "/" << c.max_streams;
    // Closing every stream makes the first client the choice again.
    auto first = *pool->GetClient();
    for (auto& conn : open) conn->Close();
    EXPECT_EQ(first->Count(), 0);
    // Close empties the pool but does not retire it: the next Dial makes a new client, and the
    // size goes from 0 to 1.
    pool->Close();
    EXPECT_EQ(pool->Size(), 0u);
    auto fresh = pool->Dial("127.0.0.1:80");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(pool->Size(), 1u);
    (*fresh)->Close();
    // The pool was filled again after its first Close, so it is closed once more.
    pool->Close();
  }
}

}  // namespace
}  // namespace ferrox::transport::trusttunnel
