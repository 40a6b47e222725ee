// The session layer end to end over loopback TCP: our client against our server for each flavour
// with padding on and off, a refused stream's "remote error", a server-first stream, and the
// sessions a server refuses.
#include "support/bytes_conn.hpp"
#include "transport/mux/mux_support.hpp"
#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "transport/mux/session_layer.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using ferrox::testing::CoRunner;
using ferrox::testing::Eventually;
using ferrox::testing::Text;

// Echoes datagrams back from where they were sent.
Task<void> EchoDatagrams(const StreamRequest& request, net::ConnPtr stream) {
  // The last argument is true on this serving side and false where the client test wraps its
  // streams.
  auto flow = NewPacketStream(request, std::move(stream), true);
  std::vector<std::byte> buf(65535);
  for (;;) {
    auto r = co_await flow->ReadFrom(buf);
    if (r.err) break;
    // Replying to r.from makes the client see the address it wrote to as the sender, in both
    // single-destination and packet-address mode.
    if ((co_await flow->WriteTo(std::span(buf).first(r.n), r.from)).err) break;
  }
  flow->Close();
}

// Echoes, answers first for "server-first.test", and refuses 1.2.3.4:80 as a failed dial would.
Task<void> TestHandler(StreamRequest request, net::ConnPtr stream) {
  // Datagram requests branch off first, because they need packet framing and the loop below treats
  // the stream as plain bytes.
  if (request.UDP()) {
    co_await EchoDatagrams(request, std::move(stream));
    co_return;
  }
  const std::string dest = request.destination.String();
  if (dest == "1.2.3.4:80") {
    // The error text travels to the client, whose next read reports it behind "remote error: ".
    stream->HandshakeFailure(Error::New("dial tcp 1.2.3.4:80: connection refused"));
    co_return;
  }
  // Written before any read, so the client can receive the banner without having sent payload.
  if (dest == "server-first.test:25") co_await stream->Write(std::string_view("220 hello"));
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await stream->Read(buf);
    // Echoes before checking the error, so data that arrives together with the end is not lost.
    if (r.n > 0) co_await stream->Write(std::span(buf).first(r.n));
    if (r.err) break;
  }
  stream->Close();
}

struct Case {
  const char* name;
  Protocol protocol;
  bool padding;
};

class SessionLayer : public ::testing::TestWithParam<Case> {};
// The lambda turns each case's name into the test's suffix, as in ClientAgainstServer/smux_padded.
// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Flavours, SessionLayer,
                         ::testing::Values(Case{"smux", Protocol::kSmux, false}, Case{"smux_padded", Protocol::kSmux, true},
                                           Case{"yamux", Protocol::kYamux, false}, Case{"yamux_padded", Protocol::kYamux, true},
                                           Case{"h2mux", Protocol::kH2Mux, false}, Case{"h2mux_padded", Protocol::kH2Mux, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SessionLayer, ClientAgainstServer) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await TcpPair();
    Error served;
    bool server_done = false;
    // The server runs beside the client and writes to `served` and `server_done` by reference.
    // Both live in this coroutine, so it must not finish before the server does; the Eventually
    // call near the end waits for that.
    ferrox::testing::Spawn(ex, [&, b = b]() -> Task<void> {
      served = co_await ServeSessionLayer(b, GetParam().padding, TestHandler);
      server_done = true;
    });
    auto session = *StartClientSession(a, GetParam().protocol, GetParam().padding);

    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    const StreamRequest to_echo{0, socks5::ParseAddr("example.test:443")};
    const StreamRequest to_refused{0, socks5::ParseAddr("1.2.3.4:80")};
    const StreamRequest to_server_first{0, socks5::ParseAddr("server-first.test:25")};
    auto echo = *co_await OpenStream(*session, to_echo);
    // Opening a stream leaves its request unsent, so the handshake is still pending. The first
    // Write carries the request along with "hi" and clears that state.
    EXPECT_EQ(common::net::NeedHandshake(echo.get()), true);
    co_await echo->Write(std::string_view("hi"));
    EXPECT_EQ(common::net::NeedHandshake(echo.get()), false);
    std::array<std::byte, 2> hi;
    EXPECT_FALSE((co_await net::ReadFull(*echo, hi)).err);
    EXPECT_EQ(Text(hi), "hi");

    auto refused = *co_await OpenStream(*session, to_refused);
    // The write is what sends the request; the refusal then shows up on the read.
    co_await refused->Write(std::string_view("x"));
    EXPECT_EQ((co_await refused->Read(hi)).err.Message(), "remote error: dial tcp 1.2.3.4:80: connection refused");

    // Nothing written yet: the first read sends the request alone.
    auto first = *co_await OpenStream(*session, to_server_first);
    std::array<std::byte, 9> banner;
    EXPECT_FALSE((co_await net::ReadFull(*first, banner)).err);
    EXPECT_EQ(Text(banner), "220 hello");

    // UDP to one destination, and in packet-address mode to several.
    const StreamRequest to_dns{kStreamUDP, socks5::ParseAddr("8.8.8.8:53")};
    // The packet-address flag lets each datagram name its own destination. The one given here
    // matches none of the addresses written to below.
    const StreamRequest packet_addr{kStreamUDP | kStreamPacketAddr, socks5::ParseAddr("sp.mux.sing-box.arpa:444")};
    auto udp = NewPacketStream(to_dns, *co_await OpenStream(*session, to_dns), false);
    auto multi = NewPacketStream(packet_addr, *co_await OpenStream(*session, packet_addr), false);
    std::array<std::byte, 16> dgram;
    const auto dns = net::Addr::Udp({net::IPAddr::V4(8, 8, 8, 8), 53});
    const auto one = net::Addr::Udp({net::IPAddr::V4(1, 1, 1, 1), 53});
    // A domain name rather than an IP, so the per-datagram address has to carry both kinds.
    const auto name = net::Addr("udp", "example.test", 5353);
    EXPECT_FALSE((co_await udp->WriteTo(ferrox::testing::Bytes("abc"), dns)).err);
    auto r = co_await udp->ReadFrom(dgram);
    EXPECT_EQ(Text(std::span(dgram).first(r.n)), "abc");
    EXPECT_EQ(r.from, dns);
    for (const auto& to : {one, name}) {
      EXPECT_FALSE((co_await multi->WriteTo(ferrox::testing::Bytes(to.String()), to)).err);
      r = co_await multi->ReadFrom(dgram);
      EXPECT_EQ(Text(std::span(dgram).first(r.n)), to.String().substr(0, 16));
      EXPECT_EQ(r.from, to);
    }
    udp->Close();
    multi->Close();

    // A copy from a socket into a fresh stream: its first frame still carries the request in front.
    auto copied = *co_await OpenStream(*session, to_echo);
    {
      auto [src_in, src_out] = co_await TcpPair();
      const auto payload = RandomPayload(300 * 1024, 7);
      std::vector<std::byte> back(payload.size());
      auto feed = [&, src_in = src_in]() -> Task<void> {
        co_await src_in->Write(payload);
        // Ends the source's sending side, which lets net::Copy see the end of input and return.
        src_in->CloseWrite();
      };
      auto copy = [&, src_out = src_out]() -> Task<IoResult> { co_return co_await net::Copy(*copied, *src_out); };
      // All three must run together. The handler echoes each piece before reading more, so if
      // nobody read the echo, 300 KiB could fill the buffers and stall the copy. feed returns
      // nothing, which is why only two results are bound.
      auto [copy_r, back_r] = co_await (feed() && copy() && net::ReadFull(*copied, back));
      EXPECT_FALSE(copy_r.err) << copy_r.err.Message();
      // The count covers the payload alone, without the request that the first frame carries in
      // front.
      EXPECT_EQ(copy_r.n, payload.size());
      EXPECT_FALSE(back_r.err) << back_r.err.Message();
      EXPECT_TRUE(back == payload);
      src_in->Close();
      src_out->Close();
    }
    copied->Close();

    // The first stream still works after the refusal.
    co_await echo->Write(std::string_view("ok"));
    EXPECT_FALSE((co_await net::ReadFull(*echo, hi)).err);
    EXPECT_EQ(Text(hi), "ok");
    echo->Close();
    refused->Close();
    first->Close();
    // Closing the client's session is what lets ServeSessionLayer return. It does so in its own
    // coroutine, so the result is polled for and not read at once.
    session->Close();
    EXPECT_TRUE(co_await Eventually([&] { return server_done; }));
    EXPECT_TRUE(served);  // the session's end
  }());
}

// A separate suite name is needed because GoogleTest does not let TEST share a suite with the
// fixture class used by TEST_P.
TEST(SessionLayerRefusals, ServerClosesWithoutReply) {
  // In the second row the preamble 0002 is accepted and the bytes after it fail inside the h2mux
  // session, hence the longer error prefix. The other rows fail on the preamble itself.
  const std::pair<const char*, std::string> cases[] = {
      {"0003", "unexpected protocol 3"},
      {"0002" "505249202a20485454502f312e310d0a0d0a534d0d0a0d0a", "multiplex session: read: h2mux: bad connection preface"},
      {"0200", "unsupported version: 2"},
      {"0000", "non-padded connection rejected"},
  };
  for (const auto& [hex, error] : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto in = std::make_shared<ferrox::testing::BytesConn>(co_await asio::this_coro::executor, Text(Hex(hex)));
      // Padding is required only for "0000", which is otherwise a valid smux preamble and would
      // not be refused.
      Error err = co_await ServeSessionLayer(in, std::string_view(hex) == "0000", TestHandler);
      EXPECT_EQ(err.Message(), error);
      // Whatever the reason for refusing, the server must not have written a single byte to the
      // connection.
      EXPECT_TRUE(in->Written().empty());
    }());
  }
}

}  // namespace
}  // namespace ferrox::transport::mux
