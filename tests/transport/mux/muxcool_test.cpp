// Mux.Cool and XUDP: the frame codec against captured and hand-built bytes, our client against our
// server over loopback TCP, and both ends against v2ray.
#include <fstream>

#include <gtest/gtest.h>

#include "common/runtime/event.hpp"
#include "mux_support.hpp"
#include "transport/mux/muxcool.hpp"
#include "transport/mux/packet_addr.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using test::PeerProcess;
using ferrox::testing::CoRunner;

net::Addr V4(std::string_view network, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return net::Addr(std::string(network), net::AddrPort{net::IPAddr::V4(a, b, c, d), port});
}
// Views the characters without copying them, so they must outlive the span; the callers pass
// string literals or fields pointing at them.
std::span<const std::byte> Text(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// One frame in both forms: `hex` is the wire form and `frame` the parsed one. The payload sits
// apart in `data`, and the test attaches it to a copy of the frame.
struct CodecCase {
  const char* name;
  const char* hex;
  MuxCoolFrame frame;
  const char* data;
};

// In the first row the length 000c covers 12 bytes of metadata: id 0001, status 01, option 01,
// network 01, port 1b59 (7001), address type 01 and four address bytes. The data option then adds
// a length of 0005 and "hello". Rows without that option end at the metadata. In xudp_new the
// length grows to 0014, 20 bytes, for the 8-byte global id after the address.
const CodecCase kCodecCases[] = {
    {"new_tcp_with_data", "000c 0001 01 01 01 1b59 01 7f000001 0005 68656c6c6f",
     {.id = 1, .status = kMuxNew, .option = kMuxOptionData, .network = kMuxTCP, .target = V4("tcp", 127, 0, 0, 1, 7001)},
     "hello"},
    {"end", "0004 0001 03 00", {.id = 1, .status = kMuxEnd}, ""},
    {"end_error", "0004 0004 03 02", {.id = 4, .status = kMuxEnd, .option = kMuxOptionError}, ""},
    {"new_udp", "000c 0002 01 01 02 1b5a 01 7f000001 0004 70696e67",
     {.id = 2, .status = kMuxNew, .option = kMuxOptionData, .network = kMuxUDP, .target = V4("udp", 127, 0, 0, 1, 7002)},
     "ping"},
    {"keep", "0004 0002 02 01 0005 70696e6732", {.id = 2, .status = kMuxKeep, .option = kMuxOptionData}, "ping2"},
    {"new_domain", "0015 0003 01 01 01 01bb 02 0c 6578616d706c652e74657374 0001 78",
     {.id = 3, .status = kMuxNew, .option = kMuxOptionData, .network = kMuxTCP,
      .target = net::Addr("tcp", "example.test", 443)},
     "x"},
    {"new_ipv6_no_data", "0018 0005 01 00 01 0035 03 20010db8000000000000000000000001",
     {.id = 5, .status = kMuxNew, .network = kMuxTCP, .target = net::Addr("tcp", *net::AddrPort::Parse("[2001:db8::1]:53"))},
     ""},
    {"xudp_new", "0014 0000 01 01 02 0035 01 01010101 0102030405060708 0003 616263",
     {.id = 0, .status = kMuxNew, .option = kMuxOptionData, .network = kMuxUDP, .target = V4("udp", 1, 1, 1, 1, 53),
      .global_id = GlobalID{1, 2, 3, 4, 5, 6, 7, 8}},
     "abc"},
    {"xudp_keep", "000c 0000 02 01 02 0035 01 08080808 0003 646566",
     {.id = 0, .status = kMuxKeep, .option = kMuxOptionData, .network = kMuxUDP, .target = V4("udp", 8, 8, 8, 8, 53)},
     "def"},
    {"keepalive", "0004 0007 04 00", {.id = 7, .status = kMuxKeepAlive}, ""},
};

TEST(MuxCoolCodec, EncodesAndDecodesCapturedFrames) {
  for (const auto& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    MuxCoolFrame f = c.frame;
    f.data = Text(c.data);
    std::vector<std::byte> out;
    // The call returns an error that tests false on success.
    ASSERT_FALSE(AppendMuxCoolFrame(f, out));
    const auto want = Hex(c.hex);
    EXPECT_EQ(out, want);
    // Every shorter prefix asks for more, never for less than it has.
    for (size_t n = 0; n < want.size(); ++n) {
      // `need` is a total counted from the start of the frame, not the number of missing bytes. It
      // must exceed what was given, or a reader that waits for that many bytes would decode the
      // same prefix forever.
      auto d = DecodeMuxCool(std::span(want).first(n));
      ASSERT_EQ(d.status, MuxCoolDecoded::kNeedMore) << n;
      EXPECT_GT(d.need, n);
    }
    auto d = DecodeMuxCool(want);
    ASSERT_EQ(d.status, MuxCoolDecoded::kOk) << d.err.Message();
    // The count takes in the payload as well as the metadata, so a reader can step straight to the
    // next frame.
    EXPECT_EQ(d.consumed, want.size());
    EXPECT_EQ(d.frame.id, f.id);
    EXPECT_EQ(d.frame.status, f.status);
    EXPECT_EQ(d.frame.option, f.option);
    EXPECT_EQ(d.frame.network, f.network);
    EXPECT_EQ(d.frame.target, f.target);
    EXPECT_EQ(d.frame.global_id, f.global_id);
    // Compared element by element, because std::span has no equality operator.
    EXPECT_TRUE(std::ranges::equal(d.frame.data, f.data));
  }
}

TEST(MuxCoolCodec, RejectsBadFrames) {
  // Each row breaks one rule. A length of 0003 cannot hold id, status and option, which take 4
  // bytes. A length of 0201 (513) is refused from the two length bytes alone, before any metadata
  // arrives. In the last row the 9 metadata bytes end right after the name length 05, so the name
  // would lie outside them even though a byte follows.
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"metadata_too_short", "0003 0001 02"},
      {"metadata_too_long", "0201"},
      {"unknown_status", "0004 0001 05 00"},
      {"new_without_destination", "0004 0001 01 00"},
      {"unknown_network", "000c 0001 01 00 03 1b59 01 7f000001"},
      {"unknown_address_type", "000c 0001 01 00 01 1b59 04 7f000001"},
      {"empty_domain", "0008 0001 01 00 01 0050 02 00"},
      {"address_past_metadata", "0009 0001 01 00 01 0050 02 05 61"},
  };
  for (const auto& c : cases) {
    auto d = DecodeMuxCool(Hex(c.hex));
    EXPECT_EQ(d.status, MuxCoolDecoded::kError) << c.name;
  }
  // A New whose tail is too short for a global id keeps none; the tail is ignored.
  auto d = DecodeMuxCool(Hex("000e 0001 01 00 01 1b59 01 7f000001 aabb"));
  // Of the 14 metadata bytes (000e), the fields up to the address take 12. That leaves aabb, two
  // bytes where a global id needs eight.
  ASSERT_EQ(d.status, MuxCoolDecoded::kOk);
  EXPECT_FALSE(d.frame.global_id);
  // Names the format cannot carry are refused by the writer.
  std::vector<std::byte> out;
  // A name's length travels in one byte, so 255 characters is the most a frame can hold and 256 is
  // the first size to fail.
  MuxCoolFrame f{.status = kMuxNew, .network = kMuxTCP, .target = net::Addr("tcp", std::string(256, 'a'), 80)};
  EXPECT_TRUE(AppendMuxCoolFrame(f, out));
  // A refused frame leaves the buffer untouched, so no half-written frame can follow others
  // already queued in it.
  EXPECT_TRUE(out.empty());
}

// A server handler that echoes TCP, and UDP datagrams back from the address they were sent to.
Task<void> EchoHandler(MuxCoolTarget, net::ConnPtr conn, net::PacketConnPtr packets) {
  // A set `conn` means a TCP sub-connection; otherwise the handler works on `packets`, which is
  // why this branch must return before the datagram loop.
  if (conn) {
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n && (co_await conn->Write(std::span(buf).first(r.n))).err) break;
      if (r.err) break;
    }
    conn->Close();
    co_return;
  }
  // A frame states its data length in two bytes, so 65535 is the largest datagram that can arrive
  // and none is cut short.
  std::vector<std::byte> buf(65535);
  for (;;) {
    auto r = co_await packets->ReadFrom(buf);
    if (r.err) break;
    // `r.from` holds the address the client sent to, so passing it back makes the reply appear to
    // come from there.
    if ((co_await packets->WriteTo(std::span(buf).first(r.n), r.from)).err) break;
  }
  packets->Close();
}

// Writes each datagram and expects it back unchanged from `from`.
Task<void> ExpectDatagrams(net::PacketConnPtr pc, const std::vector<net::Addr>& to, const std::vector<net::Addr>& from,
                           size_t count) {
  std::vector<std::byte> buf(65535);
  for (size_t i = 0; i < count; ++i) {
    // The sizes jump about between 1 and 60000: i = 0 gives 1, i = 1 gives 7920, and i = 8 wraps
    // round to 3353. No datagram is empty, and each fits the buffer.
    const auto payload = RandomPayload(1 + (i * 7919) % 60000, static_cast<uint32_t>(i));
    // Only one datagram is under way at a time, so reply i can be matched to datagram i without
    // any numbering.
    EXPECT_FALSE((co_await pc->WriteTo(payload, to[i % to.size()])).err);
    auto r = co_await pc->ReadFrom(buf);
    EXPECT_FALSE(r.err) << r.err.Message();
    // The two lists cycle separately. With two destinations and one source, every reply must name
    // that source; with the same list passed twice, reply i must name the destination of datagram
    // i.
    EXPECT_EQ(r.from, from[i % from.size()]);
    EXPECT_TRUE(std::ranges::equal(std::span(buf).first(r.n), payload)) << i;
  }
}

TEST(MuxCool, ClientAgainstServerCarriesTcpUdpAndXudp) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    ferrox::testing::Spawn(co_await asio::this_coro::executor,
                           [](net::ConnPtr c) -> Task<void> { co_await ServeMuxCool(c, EchoHandler); }(b));
    MuxCoolClient client(a);
    // TCP sub-connections side by side, each echoing its own bytes.
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 6; ++i) {
      auto c = co_await client.DialTCP(net::Addr("tcp", "echo.test", static_cast<uint16_t>(1000 + i)));
      EXPECT_TRUE(c.has_value());
      conns.push_back(*c);
    }
    // The echoes run at the same time, so frames of six sub-connections mix on one carrier and a
    // mistake in sorting them by id would corrupt the bytes. The operator waits for all six.
    co_await (test::ExpectEcho(conns[0], 1) && test::ExpectEcho(conns[1], 2) && test::ExpectEcho(conns[2], 3) &&
              test::ExpectEcho(conns[3], 4) && test::ExpectEcho(conns[4], 5) && test::ExpectEcho(conns[5], 6));

    // Plain UDP: every datagram goes to the first destination and every reply reads as from it.
    const auto dst = V4("udp", 127, 0, 0, 1, 7002);
    auto udp = *client.ListenUDP(dst);
    co_await ExpectDatagrams(udp, {dst, V4("udp", 127, 0, 0, 9, 9)}, {dst}, 20);
    udp->Close();

    // XUDP: each datagram carries its destination, each reply its source.
    auto xudp = *client.ListenXUDP(GlobalID{1, 2, 3, 4, 5, 6, 7, 8});
    const std::vector<net::Addr> dsts = {V4("udp", 1, 1, 1, 1, 53), net::Addr("udp", "dns.example.test", 53),
                                         V4("udp", 8, 8, 8, 8, 5353)};
    // Thirty datagrams give each destination ten turns. The domain name must come back as a name,
    // not as an address it might resolve to.
    co_await ExpectDatagrams(xudp, dsts, dsts, 30);
    // A second XUDP flow on the same carrier would need the same id.
    EXPECT_FALSE(client.ListenXUDP(GlobalID{}).has_value());
    // Closed only after the refusal above, which depends on this flow still being open.
    xudp->Close();
    // The count must also lose the six TCP sub-connections, not just the two packet flows. It is
    // polled because the endings are handled by other tasks.
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return client.NumSubConnections() == 0; }));
  }());
}

TEST(MuxCool, CarrierCutFailsEverySubConnection) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    // Filled by the handlers and read by the test. Keeping the connections here also stops them
    // from being released when a handler returns at once.
    auto held = std::make_shared<std::vector<net::ConnPtr>>();
    ferrox::testing::Spawn(co_await asio::this_coro::executor,
                           [](net::ConnPtr c, auto held) -> Task<void> {
                             co_await ServeMuxCool(c, [held](MuxCoolTarget, net::ConnPtr conn,
                                                             net::PacketConnPtr) -> Task<void> {
                               held->push_back(conn);  // never answers
                               co_return;
                             });
                           }(b, held));
    MuxCoolClient client(a);
    auto c1 = *co_await client.DialTCP(V4("tcp", 127, 0, 0, 1, 1));
    auto c2 = *co_await client.DialTCP(V4("tcp", 127, 0, 0, 1, 2));
    // Both sub-connections must have reached the server before the cut, so that what fails is two
    // established ones and not a request still on its way.
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return held->size() == 2; }));
    b->Close();
    std::array<std::byte, 16> buf;
    for (auto& c : {c1, c2}) {
      auto r = co_await c->Read(buf);
      EXPECT_TRUE(r.err);
      // EOF would tell the reader that the peer finished normally. A cut carrier has to look
      // different, or a truncated transfer would pass for a complete one.
      EXPECT_FALSE(r.err.IsEOF()) << r.err.Message();
    }
    EXPECT_TRUE(client.IsClosed());
    // A dead client must refuse a new sub-connection with an error instead of leaving the caller
    // waiting.
    EXPECT_FALSE((co_await client.DialTCP(V4("tcp", 127, 0, 0, 1, 3))).has_value());
  }());
}

// A sub-connection's handler may run on after the carrier is cut and the session has ended with
// its own tasks: the handler object, which the session owns, stays with the handler's task.
TEST(MuxCool, HandlerRunsOnAfterTheSessionEnds) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    // Set once ServeMuxCool has returned; the handler waits for it to know that the session is
    // over.
    auto ended = std::make_shared<common::runtime::Event>();
    // Counts how far the handler got: 1 when it has started, 2 when it has run past the end of the
    // session.
    auto steps = std::make_shared<std::atomic<int>>(0);
    ferrox::testing::Spawn(
        co_await asio::this_coro::executor,
        [](net::ConnPtr c, std::shared_ptr<common::runtime::Event> ended,
           std::shared_ptr<std::atomic<int>> steps) -> Task<void> {
          // The handler keeps `ended` and `steps` as captures, so its coroutine reads them through
          // the closure. If the closure went away with the session, the steps after the read loop
          // would use freed memory.
          co_await ServeMuxCool(c, [ended, steps](MuxCoolTarget, net::ConnPtr conn, net::PacketConnPtr) -> Task<void> {
            ++*steps;
            std::array<std::byte, 16> buf;
            // Drops what arrives until the cut carrier makes the read fail, which moves the
            // handler on to its wait.
            while (!(co_await conn->Read(buf)).err) {
            }
            co_await ended->Wait();
            co_await ferrox::testing::Sleep(std::chrono::milliseconds(20));  // the sub-connection's tasks end
            // The capture is used once more after the pause, when nothing but the handler's own
            // task can be keeping the closure alive.
            ++*steps;
          });
          ended->Set();
        }(b, ended, steps));
    MuxCoolClient client(a);
    auto c = co_await client.DialTCP(V4("tcp", 127, 0, 0, 1, 1));
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    EXPECT_FALSE((co_await (*c)->Write(Text("x"))).err);
    // The carrier is cut only when the handler is known to be running; an earlier cut could end
    // the session before it starts.
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return *steps == 1; }));
    b->Close();
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return *steps == 2; }));
  }());
}

// An unknown status ends the session; a Keep for an id the server does not know is answered End.
TEST(MuxCool, ServerAnswersUnknownIdsAndStopsOnBadFrames) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    ferrox::testing::Spawn(co_await asio::this_coro::executor,
                           [](net::ConnPtr c) -> Task<void> { co_await ServeMuxCool(c, EchoHandler); }(b));
    // A Keep for id 004d (77), which no New has opened, carrying the single byte 78.
    EXPECT_FALSE((co_await a->Write(Hex("0004 004d 02 01 0001 78"))).err);
    // Six bytes are a whole End frame: the two-byte length and the four bytes of metadata it
    // announces.
    std::vector<std::byte> got(6);
    EXPECT_FALSE((co_await net::ReadFull(*a, got)).err);
    EXPECT_EQ(got, Hex("0004 004d 03 00"));
    // Status 05 lies one past KeepAlive, the highest in use. The server gives no answer to it and
    // drops the carrier, so the read below ends with an error.
    EXPECT_FALSE((co_await a->Write(Hex("0004 0001 05 00"))).err);
    auto r = co_await a->Read(got);
    EXPECT_TRUE(r.err);
  }());
}

// A sub-connection whose outbound cannot be dialed ends with the error bit; one that ends normally
// without it.
TEST(MuxCool, FailedDialEndsWithTheErrorBit) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto handler = [](MuxCoolTarget t, net::ConnPtr conn, net::PacketConnPtr) -> Task<void> {
      // Port 80 stands for a destination that cannot be reached; as the tunnel does, the failure
      // is told to the first layer of the chain that can report it.
      if (t.destination.Port() == 80) {
        // Walks from the outermost layer down through Upstream and stops at the first one that
        // accepts the report, so the failure is told once.
        for (net::ConnPtr c = conn; c; c = c->Upstream()) {
          if (c->HandshakeFailure(Error::New("dial failed"))) break;
        }
      }
      // Comes after the report, because the End frame carries the error bit and might already be
      // out if the connection were closed first.
      conn->Close();
      co_return;
    };
    ferrox::testing::Spawn(co_await asio::this_coro::executor,
                           [handler](net::ConnPtr c) -> Task<void> { co_await ServeMuxCool(c, handler); }(b));
    // Port 0050 is 80, the failing destination, so id 7 must end with option 02. Port 0051 is 81,
    // so id 8 is merely closed and ends with option 00.
    const std::pair<const char*, const char*> cases[] = {
        {"000c 0007 01 00 01 0050 01 7f000001", "0004 0007 03 02"},
        {"000c 0008 01 00 01 0051 01 7f000001", "0004 0008 03 00"},
    };
    for (const auto& [request, end] : cases) {
      EXPECT_FALSE((co_await a->Write(Hex(request))).err);
      std::vector<std::byte> got(6);
      // Each answer is read before the next request goes out, which fixes the order of the End
      // frames.
      EXPECT_FALSE((co_await net::ReadFull(*a, got)).err);
      EXPECT_EQ(got, Hex(end)) << request;
    }
    a->Close();
  }());
}

// ---- against v2ray ----

class MuxCoolV2ray : public ::testing::Test {
 protected:
  void SetUp() override { FERROX_REQUIRE_PROGRAM("v2ray"); }
  std::string WriteConfig(const std::string& json) {
    // The process id keeps test processes running side by side from sharing a file. A second call
    // in one test would overwrite the first config.
    path_ = ::testing::TempDir() + "ferrox-muxcool-" + std::to_string(getpid()) + ".json";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before v2ray is started on it.
    std::ofstream(path_) << json;
    return path_;
  }
  void TearDown() override {
    // The path is still empty when a test stopped before writing its config.
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::string path_;
};

Task<net::ConnPtr> DialLoopback(uint16_t port) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, Loopback(port));
  EXPECT_TRUE(c.has_value());
  co_return *c;
}

// Our client through v2ray's SOCKS inbound (freedom outbound), which serves the carrier itself.
TEST_F(MuxCoolV2ray, OurClientAgainstV2rayServer) {
  CoRunner run;
  testing_ss::EchoServer echo(run.executor());
  testing_ss::UdpEcho udp_echo(run.executor());
  // v2ray opens this port itself, so the number has to be known before the config is written.
  const uint16_t port = test::FreePort();
  // Doubled braces are fmt's escape for a literal brace; the single pair takes the port. SOCKS UDP
  // can stay off because the datagrams travel inside the TCP carrier.
  auto config = WriteConfig(fmt::format(
      R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks",)"
      R"("settings":{{"udp":false}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
      port));
  PeerProcess v2ray({"v2ray", "-config", config});
  // Dialing before v2ray listens would be refused. Its output is printed on failure, as the config
  // and process are outside the test's view.
  ASSERT_TRUE(v2ray.WaitForPort(port)) << v2ray.Output();
  run.Run([&]() -> Task<void> {
    auto carrier = co_await DialLoopback(port);
    // The CONNECT names the reserved multiplexer destination instead of a real host, which makes
    // v2ray read the stream as Mux.Cool frames.
    auto bound = co_await socks5::ClientHandshake(
        *carrier, socks5::ParseAddr(fmt::format("{}:{}", kMuxCoolDestination, kMuxCoolDestinationPort)),
        socks5::kCmdConnect, std::nullopt);
    EXPECT_TRUE(bound.has_value());
    MuxCoolClient client(carrier);
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(*co_await client.DialTCP(V4("tcp", 127, 0, 0, 1, echo.Port())));
    co_await (test::ExpectEcho(conns[0], 21) && test::ExpectEcho(conns[1], 22) && test::ExpectEcho(conns[2], 23));

    // One datagram per frame; v2ray relays UDP datagrams up to its own size limits.
    const auto dst = V4("udp", 127, 0, 0, 1, udp_echo.Port());
    auto udp = *client.ListenUDP(dst);
    std::vector<std::byte> buf(65535);
    for (size_t i = 0; i < 10; ++i) {
      // Sizes run from 1 to 1351 bytes in steps of 150.
      const auto payload = RandomPayload(1 + i * 150, static_cast<uint32_t>(i));
      EXPECT_FALSE((co_await udp->WriteTo(payload, dst)).err);
      // Renewed for each datagram, so a lost one fails its read after five seconds instead of
      // hanging the test.
      udp->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
      auto r = co_await udp->ReadFrom(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_TRUE(std::ranges::equal(std::span(buf).first(r.n), payload)) << i;
    }
    udp->Close();

    // A failed dial ends the sub-connection; the session carries on.
    auto refused = *co_await client.DialTCP(V4("tcp", 127, 0, 0, 1, test::FreePort()));
    // The dial succeeded although nothing listens on that port: it does not wait for the far side
    // to connect, so the failure can only show up in a read.
    refused->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
    auto r = co_await refused->Read(buf);
    // An End from the peer reads as EOF, unlike a cut carrier, which must give another error.
    EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
    co_await test::ExpectEcho(*co_await client.DialTCP(V4("tcp", 127, 0, 0, 1, echo.Port())), 24);
    EXPECT_FALSE(client.IsClosed());
  }());
}

// v2ray as the client (dokodemo-door in, a SOCKS outbound with its multiplexer on) against our
// server, which the test reaches through a SOCKS handshake of its own.
TEST_F(MuxCoolV2ray, V2rayClientAgainstOurServer) {
  CoRunner run;
  // Our own listener can bind port 0 and report what it got, while v2ray's port has to be picked
  // in advance.
  auto listener = *net::TcpListener::Listen(run.executor(), Loopback(0));
  const uint16_t local = test::FreePort();
  // Every connection to `local` is sent on to echo.example.test:7 through our listener. A
  // concurrency of 8 leaves room for all the test's connections on one carrier. The name needs no
  // resolving, as our handler echoes without dialing it.
  auto config = WriteConfig(fmt::format(
      R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door",)"
      R"("settings":{{"address":"echo.example.test","port":7,"network":"tcp"}}}}],)"
      R"("outbounds":[{{"protocol":"socks","settings":{{"servers":[{{"address":"127.0.0.1","port":{}}}]}},)"
      R"("mux":{{"enabled":true,"concurrency":8}}}}]}})",
      local, listener->LocalEndpoint().port()));
  PeerProcess v2ray({"v2ray", "-config", config});
  ASSERT_TRUE(v2ray.WaitForPort(local)) << v2ray.Output();
  auto targets = std::make_shared<std::vector<net::Addr>>();
  ferrox::testing::Spawn(run.executor(), [](auto listener, auto targets) -> Task<void> {
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      auto hs = co_await socks5::ServerHandshake(**c, nullptr);
      EXPECT_FALSE(hs.err) << hs.err.Message();
      // v2ray asks for the reserved destination when it opens a carrier; the real target comes
      // later, in each New frame.
      EXPECT_EQ(hs.target.String(), fmt::format("{}:{}", kMuxCoolDestination, kMuxCoolDestinationPort));
      // Each carrier is served in its own task, so the loop stays free to accept another.
      ferrox::testing::Spawn(co_await asio::this_coro::executor, [](net::ConnPtr c, auto targets) -> Task<void> {
        co_await ServeMuxCool(c, [targets](MuxCoolTarget t, net::ConnPtr conn, net::PacketConnPtr p) -> Task<void> {
          // Recorded before the echo starts, so an echo that has come back proves that its target
          // is already in the list.
          targets->push_back(t.destination);
          co_await EchoHandler(t, conn, p);
        });
      }(*c, targets));
    }
  }(listener, targets));
  run.Run([&]() -> Task<void> {
    auto c1 = co_await DialLoopback(local);
    auto c2 = co_await DialLoopback(local);
    auto c3 = co_await DialLoopback(local);
    co_await (test::ExpectEcho(c1, 31) && test::ExpectEcho(c2, 32) && test::ExpectEcho(c3, 33));
  }());
  // Makes the pending Accept fail, which ends the accept loop.
  listener->Close();
  // Three echoes, and perhaps one more sub-connection: the probe that waited for v2ray's port.
  ASSERT_GE(targets->size(), 3u);
  ASSERT_LE(targets->size(), 4u);
  for (const auto& t : *targets) EXPECT_EQ(t, net::Addr("tcp", "echo.example.test", 7));
}

}  // namespace
}  // namespace ferrox::transport::mux

namespace ferrox::transport::mux {
namespace {

TEST(PacketAddr, EncodesIpsOnlyAndDecodesBothFamilies) {
  using testing_mux::Hex;
  const struct {
    net::Addr addr;
    const char* hex;
    const char* decoded;
  } cases[] = {
      {net::Addr::Udp({net::IPAddr::V4(8, 8, 8, 8), 53}), "01 08080808 0035", "8.8.8.8:53"},
      {net::Addr::Udp(*net::AddrPort::Parse("[2001:db8::1]:53")), "02 20010db8000000000000000000000001 0035",
       "[2001:db8::1]:53"},
      // A mapped address goes out as IPv4; a literal in a name is still an address.
      {net::Addr::Udp(*net::AddrPort::Parse("[::ffff:1.2.3.4]:80")), "01 01020304 0050", "1.2.3.4:80"},
      {net::Addr("udp", "1.2.3.4", 80), "01 01020304 0050", "1.2.3.4:80"},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> out;
    ASSERT_FALSE(AppendPacketAddr(c.addr, out)) << c.hex;
    EXPECT_EQ(out, Hex(c.hex));
    const auto abc = Hex("616263");
    // The payload follows the port with no length of its own, so the decoder must return
    // everything after the address.
    out.insert(out.end(), abc.begin(), abc.end());
    auto d = DecodePacketAddr(out);
    ASSERT_TRUE(d.has_value()) << c.hex;
    EXPECT_EQ(d->addr, net::Addr::Udp(*net::AddrPort::Parse(c.decoded)));
    EXPECT_TRUE(std::ranges::equal(d->payload, abc));
  }
  std::vector<std::byte> out;
  EXPECT_EQ(AppendPacketAddr(net::Addr("udp", "example.test", 53), out).Message(), "fqdn unsupported");
  // In turn: no type byte, a type other than the two address families, an IPv4 address one byte
  // short, and an IPv6 address cut after two bytes.
  for (const char* bad : {"", "03 0b 6578616d706c652e74657374 0035", "01 080808", "02 2001"}) {
    EXPECT_FALSE(DecodePacketAddr(Hex(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ferrox::transport::mux
