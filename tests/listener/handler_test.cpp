// The shared inbound handler: the records it builds for streams and datagram flows (additions in
// order, the session's context values), the special destinations it serves (multiplexed sessions,
// Mux.Cool, UDP over a stream, packet addresses), the reply path of a flow (closed when the flow ends), and the internal dialer.
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "listener/fixture.hpp"
#include "listener/handler/handler.hpp"
#include "support/co_run.hpp"
#include "transport/mux/session_layer.hpp"

namespace ferrox::listener::handler {
namespace {

using namespace asio::experimental::awaitable_operators;
using adapter::inbound::WithInName;
using adapter::inbound::WithSpecialRules;
using common::net::Addr;
using common::net::AddrPort;
using common::net::ConnPtr;
using common::net::IPAddr;
using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;
using listener::testing::RecordingTunnel;

// The parse result is dereferenced unchecked, so `ip` must be a literal address. Destinations
// given by name are built with the three-argument `Addr` constructor instead.
Addr Tcp(std::string_view ip, uint16_t port) { return Addr::Tcp({*IPAddr::Parse(ip), port}); }
Addr Udp(std::string_view ip, uint16_t port) { return Addr::Udp({*IPAddr::Parse(ip), port}); }

// The handler shares ownership of the tunnel, so a test keeps its own pointer and reads what was
// recorded through it. The two additions set different fields of a record, which lets a test see
// one replaced by a later addition while the other stays.
ListenerHandlerPtr MakeHandler(std::shared_ptr<RecordingTunnel> t) {
  ListenerConfig config;
  config.Tunnel = std::move(t);
  config.Type = constant::Type::kShadowSocks;
  config.Additions = {WithInName("ss-in"), WithSpecialRules("sub")};
  auto h = NewListenerHandler(std::move(config));
  EXPECT_TRUE(h);
  return *h;
}

// A connected loopback pair: the server side is what a service decoded.
struct Pair {
  ConnPtr client, server;
};
Task<Pair> Connect() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, and the dial below learns it from `LocalEndpoint()`.
  auto l = common::net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  // The `&&` of the awaitable operators runs the dial and the accept side by side and resumes once
  // both are through. The listener is only needed until then; the accepted connection outlives its
  // closing.
  auto [c, s] = co_await (common::net::TcpConn::Dial(ex, (*l)->LocalEndpoint()) && (*l)->Accept());
  (*l)->Close();
  co_return Pair{*c, *s};
}

// Two streams take the two ways into the handler: `NewConnection` with values carried by the
// context, then `HandleSocket` with additions passed in the call. The tunnel has no reply set, so
// it records each stream and closes it at once, and the records can be compared after the
// coroutine is done.
TEST(ListenerHandler, StreamRecordsCarryAdditionsInOrderAndTheSessionUser) {
  CoRunner co;
  auto t = std::make_shared<RecordingTunnel>();
  auto h = MakeHandler(t);
  co.Run([&]() -> Task<void> {
    auto pair = co_await Connect();
    auto ctx = context::WithValue(context::Context::Background(), SessionAdditions{{WithInName("session-in")}});
    // Wrapping the context of the previous step keeps both values reachable: the session's
    // additions and its user.
    ctx = context::WithValue(ctx, SessionUser{"alice"});
    SessionMetadata md{"shadowsocks", Tcp("192.0.2.9", 40000), Addr("tcp", "example.com", 443)};
    Error err = co_await h->NewConnection(ctx, pair.server, md);
    EXPECT_FALSE(err) << fmt::format("{}", err);
    // Stream handed over by the handler of a server that decoded it itself.
    auto pair2 = co_await Connect();
    auto target = transport::socks5::ParseAddr("example.org:80");
    std::vector<Addition> call = {WithInName("call-in")};
    // The call's addition is applied after the handler's own, so "call-in" replaces "ss-in", while
    // "sub" stays because nothing later sets the special rules.
    co_await h->HandleSocket(target, pair2.server, call);
    pair.client->Close();
    pair2.client->Close();
  }());
  auto records = t->Records();
  ASSERT_EQ(records.size(), 2u);
  const auto& m = *records[0];
  EXPECT_EQ(m.NetWork, constant::NetWork::kTCP);
  EXPECT_EQ(m.Type, constant::Type::kShadowSocks);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.SrcIP.String(), "192.0.2.9");
  EXPECT_EQ(m.SrcPort, 40000);
  EXPECT_EQ(m.RawSrcAddr, Tcp("192.0.2.9", 40000));
  EXPECT_TRUE(m.RawDstAddr.IsEmpty());  // a domain destination has no raw address
  // The context carries no `SessionInAddr`, so the inbound address is the local end of the server
  // connection. Its port was chosen by the system, hence the check below only asks for a non-zero
  // one.
  EXPECT_EQ(m.InIP.String(), "127.0.0.1");
  EXPECT_NE(m.InPort, 0);
  EXPECT_EQ(m.InName, "session-in");  // the session's additions come after the handler's
  EXPECT_EQ(m.SpecialRules, "sub");
  EXPECT_EQ(m.InUser, "alice");

  const auto& s = *records[1];
  EXPECT_EQ(s.Host, "example.org");
  EXPECT_EQ(s.DstPort, 80);
  EXPECT_EQ(s.InName, "call-in");
  EXPECT_EQ(s.SpecialRules, "sub");
  EXPECT_EQ(s.Type, constant::Type::kShadowSocks);
}

// Serves `pair.server` as a stream to the special destination `host` in a task of its own; the
// session's outcome lands in `*err`.
void ServeSpecial(const ListenerHandlerPtr& h, const Pair& pair, std::string_view host, std::shared_ptr<Error> err,
                  context::ContextPtr ctx = context::Context::Background()) {
  // The host alone selects the service. The port does not matter for that: the truncated request
  // test reaches the UDP-over-stream service with port 0, this helper with 444.
  SessionMetadata md{"shadowsocks", Tcp("192.0.2.9", 40000), Addr("tcp", std::string(host), 444)};
  // The lambda captures nothing and takes everything as parameters, because parameters are kept in
  // the coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement. The shared `err` gives the detached task a place to write even if the caller has
  // moved on.
  ferrox::testing::Spawn(pair.server->GetExecutor(), [](auto h, auto conn, auto md, auto err, auto ctx) -> Task<void> {
    *err = co_await h->NewConnection(ctx, conn, md);
  }(h, pair.server, md, err, ctx));
}

// One recording tunnel collects the output of every special destination in turn, so the counts add
// up across the parts: two records from the stream multiplexer, one from Mux.Cool and one from
// each UDP-over-stream version. Each part waits for its own traffic before the next starts, which
// keeps the indexes checked at the end stable.
TEST(ListenerHandler, MultiplexedSessionsComeBackAsStreamsAndFlowsOfTheSession) {
  CoRunner co;
  auto t = std::make_shared<RecordingTunnel>();
  // The tunnel reads once before it writes this reply, so each TCP stream below has to send
  // something ("hi") before it can read "ok".
  t->reply = "ok";
  t->keep_packets = true;
  auto h = MakeHandler(t);
  co.Run([&]() -> Task<void> {
    // The stream multiplexer: a TCP stream and a UDP stream, each with the session's additions.
    auto pair = co_await Connect();
    auto err = std::make_shared<Error>();
    auto ctx = context::WithValue(context::Context::Background(), SessionUser{"alice"});
    ServeSpecial(h, pair, kMuxDestination, err, ctx);
    auto session = *transport::mux::StartClientSession(pair.client, transport::mux::Protocol::kSmux, false);
    auto stream = *co_await transport::mux::OpenStream(
        *session, {.flags = 0, .destination = transport::socks5::ParseAddr("example.com:443")});
    EXPECT_FALSE((co_await stream->Write(Bytes("hi"))).err);
    std::array<std::byte, 2> got;
    EXPECT_FALSE((co_await common::net::ReadFull(*stream, got)).err);
    EXPECT_EQ(Text(got), "ok");
    auto udp_stream = *co_await transport::mux::OpenStream(
        *session, {.flags = transport::mux::kStreamUDP, .destination = transport::socks5::ParseAddr("198.51.100.7:53")});
    // The wrapper is given the same flags and destination as the stream was opened with, and from
    // then on turns datagrams into writes on that stream.
    auto udp = transport::mux::NewPacketStream(
        {.flags = transport::mux::kStreamUDP, .destination = transport::socks5::ParseAddr("198.51.100.7:53")},
        udp_stream, false);
    EXPECT_FALSE((co_await udp->WriteTo(Bytes("q"), Udp("198.51.100.7", 53))).err);
    // The datagram reaches the tunnel in another task, so the count is polled. Waiting here also
    // pins the order: the UDP record is at index 1 before Mux.Cool can add index 2.
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return t->Records().size() == 2; }));
    session->Close();

    // Mux.Cool: one TCP sub-connection.
    auto pair2 = co_await Connect();
    ServeSpecial(h, pair2, kVmessMuxDestination, err);
    transport::mux::MuxCoolClient cool(pair2.client);
    auto sub = *co_await cool.DialTCP(Addr("tcp", "example.org", 80));
    EXPECT_FALSE((co_await sub->Write(Bytes("hi"))).err);
    // `got` still holds "ok" from the first stream, so it is the error check here that shows two
    // new bytes arrived.
    EXPECT_FALSE((co_await common::net::ReadFull(*sub, got)).err);
    EXPECT_EQ(Text(got), "ok");
    cool.Close();

    // UDP over a stream, version 1 (every datagram addressed) and 2 (connected to one destination).
    for (int version : {1, 2}) {
      auto p = co_await Connect();
      ServeSpecial(h, p, version == 1 ? kUoTV1Destination : kUoTV2Destination, err);
      // Version 2 is opened as connected to the destination, version 1 is not. The datagram is
      // written with the same address either way, so both rounds expect the same record.
      transport::uot::UotConn flow(p.client, {.version = version, .connect = version == 2,
                                              .destination = Udp("198.51.100.8", 5353)});
      EXPECT_FALSE((co_await flow.WriteTo(Bytes("v"), Udp("198.51.100.8", 5353))).err);
      // The multiplexer's UDP stream already left one packet, so version 1 waits for 2 packets and
      // version 2 for 3. After the wait, the last packet is the one of this round.
      EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return t->Packets().size() == size_t(version + 1); }));
      auto packet = t->Packets().back();
      EXPECT_FALSE((co_await packet->WriteBack(Bytes("answer"), Udp("198.51.100.8", 5353))).err);
      std::array<std::byte, 16> buf;
      auto r = co_await flow.ReadFrom(buf);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(Text(std::span(buf).first(r.n)), "answer");
      EXPECT_EQ(r.from, Udp("198.51.100.8", 5353));
    }
  }());
  auto records = t->Records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]->Host, "example.com");
  EXPECT_EQ(records[0]->InUser, "alice");
  // This context has a user but no additions, so the handler's own name stands. The source checked
  // next is the one in the session metadata, not the loopback address of the real connection.
  EXPECT_EQ(records[0]->InName, "ss-in");
  EXPECT_EQ(records[0]->SrcIP.String(), "192.0.2.9");
  EXPECT_EQ(records[1]->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(records[1]->DstIP.String(), "198.51.100.7");
  EXPECT_EQ(records[1]->InUser, "alice");
  EXPECT_EQ(records[2]->Host, "example.org");
  EXPECT_EQ(records[2]->DstPort, 80);
  for (size_t i : {3, 4}) {
    EXPECT_EQ(records[i]->NetWork, constant::NetWork::kUDP);
    EXPECT_EQ(records[i]->DstIP.String(), "198.51.100.8");
    EXPECT_EQ(records[i]->DstPort, 5353);
  }
}

// A Mux.Cool UDP sub-connection whose dial fails ends with the error bit, as a TCP one does.
TEST(ListenerHandler, MuxCoolFlowWhoseDialFailsEndsWithTheErrorBit) {
  CoRunner co;
  auto t = std::make_shared<RecordingTunnel>();
  t->keep_packets = true;
  auto h = MakeHandler(t);
  co.Run([&]() -> Task<void> {
    auto pair = co_await Connect();
    auto err = std::make_shared<Error>();
    ServeSpecial(h, pair, kVmessMuxDestination, err);
    // New, UDP to 198.51.100.7:53, with the datagram "q".
    const std::string_view request("\x00\x0c\x00\x01\x01\x01\x02\x00\x35\x01\xc6\x33\x64\x07\x00\x01q", 17);
    // The request was built with an explicit length because it contains zero bytes; a view made
    // from the bare literal would end at the first one, which here is the very first byte.
    EXPECT_FALSE((co_await pair.client->Write(Bytes(request))).err);
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return t->Packets().size() == 1; }));
    // An `ASSERT_` macro leaves with a plain `return`, which a coroutine does not allow. The
    // explicit check and `co_return` do its job, so that index 0 is not read from an empty list.
    if (t->Packets().size() != 1) co_return;
    // The test plays the tunnel's part and reports the failed dial on the kept packet. The handler
    // has to turn that into a frame on the client's connection, which is read next.
    t->Packets()[0]->HandshakeFailure(Error::New("dial udp 198.51.100.7:53: network is unreachable"));
    std::array<std::byte, 6> got;
    EXPECT_FALSE((co_await common::net::ReadFull(*pair.client, got)).err);
    EXPECT_EQ(Text(got), std::string_view("\x00\x04\x00\x01\x03\x02", 6));  // End, error bit
    pair.client->Close();
  }());
}

TEST(ListenerHandler, SpecialDestinationsFailOnBadRequests) {
  CoRunner co;
  auto t = std::make_shared<RecordingTunnel>();
  auto h = MakeHandler(t);
  // Both handlers share one tunnel, so the check for no records at the end covers the strict one
  // as well.
  ListenerConfig padded;
  padded.Tunnel = t;
  padded.MuxOption.Padding = true;
  auto strict = *NewListenerHandler(padded);
  co.Run([&]() -> Task<void> {
    // A truncated UDP-over-stream request.
    auto pair = co_await Connect();
    // The literal is split before "ab" because a and b are hex digits and would otherwise be read
    // as part of the `\x05` escape. The request announces a name of 5 bytes and stops after 2.
    EXPECT_FALSE((co_await pair.client->Write(Bytes(std::string_view("\x00\x03\x05" "ab", 5)))).err);
    // Ending the sending side lets the handler's read meet the end of the stream. Without it the
    // read would wait for the missing bytes, and the `NewConnection` awaited below would not
    // return.
    pair.client->CloseWrite();
    SessionMetadata md{"x", Tcp("192.0.2.1", 1), Addr("tcp", std::string(kUoTV2Destination), 0)};
    Error err = co_await h->NewConnection(context::Context::Background(), pair.server, md);
    EXPECT_TRUE(err.Message().starts_with("read UoT request: ")) << err.Message();
    pair.client->Close();

    // A server that requires padding refuses a session without it.
    auto pair2 = co_await Connect();
    // The bytes wait in the socket's buffer, so the client can write first and the same coroutine
    // can then serve the other end.
    EXPECT_FALSE((co_await pair2.client->Write(Bytes(std::string_view("\x00\x00", 2)))).err);
    md.Destination = Addr("tcp", std::string(kMuxDestination), 444);
    err = co_await strict->NewConnection(context::Context::Background(), pair2.server, md);
    EXPECT_EQ(err.Message(), "non-padded connection rejected");
    pair2.client->Close();

    SessionMetadata plain{"x", Tcp("192.0.2.1", 1), Addr("tcp", "example.com", 80)};
    // No connection is needed here: an ordinary host is turned down by name before the stream
    // would be touched.
    Error other = co_await h->ParseSpecialFqdn(context::Context::Background(), nullptr, plain);
    EXPECT_EQ(other.Message(), "not special fqdn");
  }());
  EXPECT_TRUE(t->Records().empty());
}

// A decoded datagram flow: scripted datagrams, then an end; replies recorded.
class ScriptedFlow final : public common::net::PacketConn {
 public:
  // The same shape serves both directions. For a scripted datagram `destination` is where the
  // client wants it sent; in `replies` it is the address passed to `WriteTo`.
  struct Datagram {
    std::string data;
    Addr destination;
  };
  ScriptedFlow(Executor ex, std::deque<Datagram> in, Error end) : ex_(ex), in_(std::move(in)), end_(std::move(end)) {}

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    // Once the script has run out, each further read gives the same end, so the choice of `end_`
    // decides whether the flow finishes normally or fails. A scripted datagram must fit in `buf`,
    // since it is copied whole.
    if (in_.empty()) co_return ReadFromResult{0, {}, end_};
    auto d = std::move(in_.front());
    in_.pop_front();
    std::memcpy(buf.data(), d.data.data(), d.data.size());
    co_return ReadFromResult{d.data.size(), d.destination, {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    replies.push_back({Text(data), to});
    co_return IoResult{data.size(), {}};
  }
  // Closing only sets the flag, and `WriteTo` goes on accepting data afterwards. A reply missing
  // from `replies` was therefore held back by the handler, not by this class.
  Error Close() override {
    closed = true;
    return {};
  }
  Addr LocalAddr() const override { return Udp("127.0.0.1", 8388); }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  std::vector<Datagram> replies;
  bool closed = false;

 private:
  Executor ex_;
  std::deque<Datagram> in_;
  Error end_;
};

TEST(ListenerHandler, DatagramFlowsGetMappingsOfTheirOwnAndRepliesStopWhenTheyEnd) {
  CoRunner co;
  auto t = std::make_shared<RecordingTunnel>();
  t->keep_packets = true;
  auto h = MakeHandler(t);
  // Both flows use this one client address. The destination in it does not show up in the records,
  // because each datagram brings its own, and the source, given here as TCP, is recorded as UDP.
  const SessionMetadata md{"shadowsocks", Tcp("192.0.2.9", 40000), Addr("udp", "example.com", 53)};
  auto flow1 = std::make_shared<ScriptedFlow>(co.executor(),
                                              std::deque<ScriptedFlow::Datagram>{{"q1", Udp("198.51.100.1", 53)},
                                                                                 {"q2", Addr("udp", "dns.test", 53)}},
                                              Error::EOF_());
  auto flow2 = std::make_shared<ScriptedFlow>(
      co.executor(), std::deque<ScriptedFlow::Datagram>{{"q3", Udp("198.51.100.1", 53)}}, Error::New("broken"));
  auto ctx = context::WithValue(context::Context::Background(), SessionInAddr{Udp("10.0.0.1", 9000)});

  co.Run([&]() -> Task<void> {
    // The call returns when the script is drained, so the flows run one after the other and the
    // records come in the order q1, q2, q3.
    Error e1 = co_await h->NewPacketConnection(ctx, flow1, md);
    EXPECT_FALSE(e1) << fmt::format("{}", e1);  // the end of the flow is ordinary
    Error e2 = co_await h->NewPacketConnection(context::Context::Background(), flow2, md);
    EXPECT_EQ(e2.Message(), "broken");
  }());
  // The handler closes the flow after an ordinary end and after a failure alike.
  EXPECT_TRUE(flow1->closed && flow2->closed);

  auto records = t->Records();
  auto packets = t->Packets();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(Text(packets[0]->Data()), "q1");
  EXPECT_EQ(records[0]->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(records[0]->DstIP.String(), "198.51.100.1");
  EXPECT_EQ(records[0]->RawDstAddr, Udp("198.51.100.1", 53));
  EXPECT_EQ(records[0]->RawSrcAddr, Udp("192.0.2.9", 40000));
  EXPECT_EQ(records[0]->InIP.String(), "10.0.0.1");  // from the session's context
  EXPECT_EQ(records[1]->Host, "dns.test");
  EXPECT_EQ(records[2]->InIP.String(), "127.0.0.1");  // the flow's own address
  // One mapping per flow, though both come from one client address.
  EXPECT_EQ(packets[0]->LocalAddr().String(), packets[1]->LocalAddr().String());
  // The mapping key is a random identifier made for each flow, not the client's address. Two
  // sessions of one client therefore do not share a mapping, nor receive each other's replies.
  EXPECT_NE(packets[0]->LocalAddr().String(), packets[2]->LocalAddr().String());
  EXPECT_TRUE(common::utils::UUID::Parse(packets[0]->LocalAddr().String()));

  co.Run([&]() -> Task<void> {
    const Addr from = Udp("198.51.100.1", 53), none;
    // The tunnel may hold a packet longer than its flow lives. Such a late reply gets an error
    // instead of being written to the closed flow.
    auto late = co_await packets[0]->WriteBack(Bytes("answer"), from);
    EXPECT_EQ(late.err.Message(), "writeBack to closed connection");
    // This flow has ended too, yet the error is about the address, so the address is checked
    // before the state of the flow.
    auto unaddressed = co_await packets[0]->WriteBack(Bytes("answer"), none);
    EXPECT_EQ(unaddressed.err.Message(), "address is invalid");
  }());
  EXPECT_TRUE(flow1->replies.empty());
}

TEST(ListenerHandler, PacketAddressFlowsCarryAnAddressPerDatagram) {
  CoRunner co;
  auto t = std::make_shared<RecordingTunnel>();
  t->keep_packets = true;
  auto h = MakeHandler(t);
  const Addr magic("udp", std::string(kPacketAddrDestination), 443);
  // Each payload starts with its own address, which the handler strips: 10 bytes are 1 for the
  // kind, 4 for the address, 2 for the port and 3 of data, and 22 bytes hold a 16-byte address
  // instead. "abc" is a separate literal so that its hex digits do not join the escape before it.
  auto flow = std::make_shared<ScriptedFlow>(
      co.executor(),
      std::deque<ScriptedFlow::Datagram>{
          {std::string("\x01\x08\x08\x08\x08\x00\x35" "abc", 10), magic},
          {std::string("\x02\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x00\x35" "abc", 22), magic},
          {std::string("\x03\x01", 2), magic},  // a name cannot be carried: dropped
      },
      Error::EOF_());
  std::vector<constant::UDPPacketPtr> packets;
  co.Run([&]() -> Task<void> {
    EXPECT_FALSE(co_await h->NewPacketConnection(context::Context::Background(), flow,
                                                 {"vmess", Tcp("192.0.2.9", 40000), magic}));
  }());
  auto records = t->Records();
  // Three datagrams went in and two came out. The one that was dropped did not end the flow, which
  // still finished without an error.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->RawDstAddr, Udp("8.8.8.8", 53));
  EXPECT_EQ(records[1]->RawDstAddr, Udp("2001:db8::1", 53));
  EXPECT_EQ(Text(t->Packets()[1]->Data()), "abc");
}

TEST(ListenerHandler, SingleDatagramsRepliesGoThroughTheirWriter) {
  CoRunner co;
  auto t = std::make_shared<RecordingTunnel>();
  t->keep_packets = true;
  auto h = MakeHandler(t);
  // The script is empty because nothing is read from this flow; it only takes replies and supplies
  // the local address.
  auto writer = std::make_shared<ScriptedFlow>(co.executor(), std::deque<ScriptedFlow::Datagram>{}, Error::EOF_());
  auto buf = common::buf::PooledBuffer::Get(4);
  std::memcpy(buf.data(), "ping", 4);
  // The view is taken before the buffer is moved into the call. The buffer owns the bytes and the
  // view says which of them are the datagram, so the two have to be handed over together.
  auto data = buf.span().first(4);
  h->NewPacket(context::Context::Background(), std::move(buf), data,
               {"tun", Tcp("192.0.2.9", 40000), Udp("198.51.100.1", 53)}, writer);
  // `NewPacket` is a plain call that reaches the tunnel before it returns, so no waiting is needed
  // here.
  auto packets = t->Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(Text(packets[0]->Data()), "ping");
  EXPECT_EQ(packets[0]->LocalAddr(), Udp("192.0.2.9", 40000));  // the mapping is the client's
  EXPECT_EQ(t->Records()[0]->InPort, 8388);
  co.Run([&]() -> Task<void> {
    const Addr from = Udp("198.51.100.1", 53);
    auto r = co_await packets[0]->WriteBack(Bytes("pong"), from);
    EXPECT_FALSE(r.err) << fmt::format("{}", r.err);
  }());
  ASSERT_EQ(writer->replies.size(), 1u);
  EXPECT_EQ(writer->replies[0].data, "pong");
  EXPECT_EQ(writer->replies[0].destination, Udp("198.51.100.1", 53));
}

// The tunnel keys a datagram's mapping by its address text: one mapping per client, or one per
// client and destination. The record's source is the client either way.
TEST(ListenerHandler, DatagramMappingKeys) {
  auto t = std::make_shared<RecordingTunnel>();
  t->keep_packets = true;
  auto h = MakeHandler(t);
  using Key = ListenerHandler::MappingKey;
  // The loops fix the order of the results: indexes 0 and 1 are keyed by source for the two
  // destinations, 2 and 3 by source and destination.
  for (const Key key : {Key::kSource, Key::kSourceAndDestination}) {
    for (const char* dst : {"198.51.100.1", "198.51.100.2"}) {
      auto buf = common::buf::PooledBuffer::Get(1);
      auto data = buf.span().first(1);
      h->NewPacket(context::Context::Background(), std::move(buf), data,
                   {"tun", Udp("192.0.2.9", 40000), Udp(dst, 53)}, nullptr, key);
    }
  }
  auto packets = t->Packets();
  auto records = t->Records();
  ASSERT_EQ(packets.size(), 4u);
  std::vector<std::string> keys;
  for (size_t i = 0; i < packets.size(); ++i) {
    // The key is taken through `PacketAdapter`, from packet and record together, rather than from
    // the packet's address directly.
    keys.push_back(constant::PacketAdapter(packets[i], records[i]).Key());
    EXPECT_EQ(records[i]->SourceAddress(), "192.0.2.9:40000");
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[2], keys[3]);
  // Indexes 0 and 2 have the same client and the same destination, so this shows that the two
  // kinds of key stay apart even then.
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_NE(keys[1], keys[3]);
}

TEST(ListenerHandler, IgnorableFlowEndsAndTheInternalDialer) {
  struct Case {
    Error err;
    bool ignored;
  };
  // The ignored cases are ordinary ways for a flow to stop. The wrapped timeout shows that the
  // check looks through added context, and `UnexpectedEOF` that a stream cut off midway still
  // counts as a failure, unlike a plain end.
  const std::vector<Case> cases = {
      {Error::EOF_(), true},
      {Error::Wrap("read", Error::Timeout()), true},
      {Error::Closed(), true},
      {Error::Canceled(), true},
      {Error::DeadlineExceeded(), true},
      {Error::FromErrno(ECONNRESET), true},
      {Error::UnexpectedEOF(), false},
      {Error::New("bad datagram"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldIgnorePacketError(c.err), c.ignored) << c.err.Message();

  // The dialer has no tunnel, so the two messages below also show that unsupported requests are
  // refused for what they ask, before a tunnel is looked for.
  Dialer d(nullptr, "");
  auto udp = d.DialContext(context::Context::Background(), "udp", "example.com:53");
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "unsupported network udp");
  EXPECT_EQ(d.ListenPacket(context::Context::Background(), "example.com:53").error().Message(),
            "unsupported ListenPacket");
  EXPECT_FALSE(d.DialContext(context::Context::Background(), "tcp", "example.com:80"));  // no tunnel
}

}  // namespace
}  // namespace ferrox::listener::handler
