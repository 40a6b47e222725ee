// What a connection carries after the handshake: the target form, the server's session message,
// UDP over the stream and the multiplex session, each against a hand-driven peer.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/buf/buffer.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/net/errors.hpp"
#include "common/net/read_full.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/tap_conn.hpp"
#include "transport/sudoku/session.hpp"

namespace ferrox::transport::sudoku {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;
namespace net = common::net;


// Copies the bytes into a string, zero bytes included, so they can be compared with the expected
// wire text.
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// This is a view and owns nothing, so the text behind it has to outlive each use.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }

TEST(SudokuSession, AddressForms) {
  struct Case {
    std::string in, wire, decoded, error;
  };
  const std::string n255(255, 'a');
  // The first wire byte is the form: 1 with four address bytes, 4 with sixteen, 3 with a length
  // byte and a name. A big-endian port follows, so 80 is 00 50. The literals give their length
  // because they contain zero bytes. An IPv4-mapped address goes out in the short form, and text
  // from a '%' on is dropped.
  const Case cases[] = {
      {"1.2.3.4:80", std::string("\x01\x01\x02\x03\x04\x00\x50", 7), "1.2.3.4:80", ""},
      {"[::ffff:1.2.3.4]:65535", std::string("\x01\x01\x02\x03\x04\xff\xff", 7), "1.2.3.4:65535", ""},
      {"[2001:db8::1]:0", std::string("\x04\x20\x01\x0d\xb8", 5) + std::string(11, '\0') + std::string("\x01\x00\x00", 3),
       "[2001:db8::1]:0", ""},
      {"[fe80::1%eth0]:53", std::string("\x04\xfe\x80", 3) + std::string(13, '\0') + std::string("\x01\x00\x35", 3),
       "[fe80::1]:53", ""},
      {"exa%mple.com:1", std::string("\x03\x03" "exa\x00\x01", 7), "exa:1", ""},
      {":8", std::string("\x03\x00\x00\x08", 4), ":8", ""},
      {"Ex.COM:443", std::string("\x03\x06" "Ex.COM\x01\xbb", 10), "Ex.COM:443", ""},
      {n255 + ":1", "\x03\xff" + n255 + std::string("\x00\x01", 2), n255 + ":1", ""},
      {std::string(256, 'a') + ":1", "", "", "domain too long"},
      {"a.com:65536", "", "", "invalid port \"65536\""},
      {"a.com", "", "", "address a.com: missing port in address"},
  };
  for (const auto& c : cases) {
    auto enc = EncodeAddress(c.in);
    if (!c.error.empty()) {
      EXPECT_EQ(enc.error().Message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(enc.has_value()) << c.in << ": " << enc.error().Message();
    EXPECT_EQ(Str(*enc), c.wire) << c.in;
    // The decoded text is compared with its own column and not with the input, because the mapped
    // prefix and the zone do not survive the trip.
    auto dec = DecodeAddress(*enc);
    ASSERT_TRUE(dec.has_value()) << c.in;
    EXPECT_EQ(*dec, c.decoded);
  }

  struct Bad {
    std::string wire, error, decoded;
  };
  // The name "a:b" comes back in brackets because it contains a colon. Its wire text runs two
  // bytes past the port, and they are ignored. Input with no bytes at all gives EOF, while input
  // that stops inside an address gives unexpected EOF.
  const Bad more[] = {
      {std::string("\x03\x03" "a:b\x00\x07" "junk", 9), "", "[a:b]:7"},
      {"\x05", "unknown address type: 5", ""},
      {"", "EOF", ""},
      {std::string("\x01\x01\x02", 3), "unexpected EOF", ""},
      {std::string("\x03\x05" "ab", 4), "unexpected EOF", ""},
  };
  for (const auto& c : more) {
    auto dec = DecodeAddress(std::span(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size()));
    if (c.error.empty()) {
      // A failed decode turns into "?" and shows up as a plain mismatch, so no value is taken from
      // an error.
      EXPECT_EQ(dec.value_or("?"), c.decoded);
    } else {
      EXPECT_EQ(dec.error().Message(), c.error);
    }
  }
}

// Builds a message by hand: the three letters, a type byte, a two byte big-endian payload length,
// then the payload. The length has room for at most 65535 bytes.
std::string Kip(uint8_t type, std::string_view payload) {
  std::string s = "kip";
  s += static_cast<char>(type);
  s += static_cast<char>(payload.size() >> 8);
  s += static_cast<char>(payload.size() & 0xff);
  return s + std::string(payload);
}

TEST(SudokuSession, ServerReadsTheSessionMessage) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string target = std::string("\x03\x05" "a.com\x00\x50", 9);
    struct Case {
      std::string wire, error, target;
      SessionType type;
    };
    // Messages of type 20 are skipped together with their payload until one names the session: 16
    // carries a target, 17 and 18 do not need one. If the stream ends after a skipped message, the
    // result is EOF. Any other type is refused with its number.
    const Case cases[] = {
        {Kip(20, "") + Kip(20, "xyz") + Kip(16, target) + "rest", "", "a.com:80", SessionType::kTCP},
        {Kip(17, "ignored"), "", "", SessionType::kMultiplex},
        {Kip(20, "") + Kip(18, ""), "", "", SessionType::kUoT},
        {Kip(19, ""), "unknown kip message: 19", "", SessionType::kTCP},
        {Kip(16, "\x09"), "decode target address failed: unknown address type: 9", "", SessionType::kTCP},
        {Kip(20, ""), "EOF", "", SessionType::kTCP},
    };
    for (const auto& c : cases) {
      auto conn = std::make_shared<BytesConn>(ex, c.wire);
      HandshakeMeta meta{"0123456789abcdef"};
      auto s = co_await ReadServerSession(conn, &meta);
      if (!c.error.empty()) {
        EXPECT_EQ(s.error().Message(), c.error);
        continue;
      }
      // The `ASSERT` macros leave a function with a plain `return`, which a coroutine does not
      // allow, so the failure is recorded by hand and the case skipped.
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        continue;
      }
      EXPECT_EQ(s->type, c.type);
      EXPECT_EQ(s->target, c.target);
      EXPECT_EQ(s->user_hash, "0123456789abcdef");
      // The session hands back the very connection it was given, so the caller goes on reading
      // from the same stream.
      EXPECT_EQ(s->conn, conn);
    }
    EXPECT_EQ((co_await ReadServerSession(nullptr, nullptr)).error().Message(), "nil conn");
  }());
}

TEST(SudokuSession, Datagrams) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<BytesConn>(ex, "");
    std::string big(65535, 'x');
    EXPECT_FALSE(co_await WriteDatagram(*sink, "1.2.3.4:53", B(big)));
    // The header is two lengths of two bytes each, 7 for the address and 65535 for the payload,
    // followed by the address itself.
    EXPECT_EQ(sink->Written().substr(0, 11), std::string("\x00\x07\xff\xff\x01\x01\x02\x03\x04\x00\x35", 11));
    big.push_back('x');
    // One byte more no longer fits the two byte length, so the datagram is refused.
    EXPECT_EQ((co_await WriteDatagram(*sink, "1.2.3.4:53", B(big))).Message(), "payload too large: 65536");
    EXPECT_EQ((co_await WriteDatagram(*sink, "nope", {})).Message(),
              "encode address: address nope: missing port in address");
    // The size is still that of the first datagram, which shows that neither refused write put
    // part of a header on the stream.
    EXPECT_EQ(sink->Written().size(), 11u + 65535);

    // Empty payload: header and address only, read back empty.
    auto empty = std::make_shared<BytesConn>(ex, "");
    EXPECT_FALSE(co_await WriteDatagram(*empty, "[::1]:7", {}));
    // An IPv6 address takes 1 + 16 + 2 = 19 bytes after the four bytes of lengths.
    EXPECT_EQ(empty->Written().size(), 4u + 19);
    auto back = co_await ReadDatagram(*std::make_shared<BytesConn>(ex, empty->Written()));
    EXPECT_TRUE(back.has_value() && back->payload.empty() && back->address == "[::1]:7");

    // The address length is checked first, so a zero is refused although the header also promises
    // a payload byte that is not there.
    EXPECT_EQ((co_await ReadDatagram(*std::make_shared<BytesConn>(ex, std::string("\x00\x00\x00\x01", 4))))
                  .error().Message(),
              "invalid address length: 0");
    EXPECT_EQ((co_await ReadDatagram(*std::make_shared<BytesConn>(ex, std::string("\x00\x01\x00\x00\x07", 5))))
                  .error().Message(),
              "decode address: unknown address type: 7");

    // ReadFrom: a name is skipped, a datagram too long for the buffer is consumed with the
    // short-buffer error, and the stream stays in step.
    auto w = std::make_shared<BytesConn>(ex, "");
    EXPECT_FALSE(co_await WriteDatagram(*w, "a.com:1", B("skipped")));
    EXPECT_FALSE(co_await WriteDatagram(*w, "[::ffff:10.0.0.1]:5", B("first")));
    EXPECT_FALSE(co_await WriteDatagram(*w, "10.0.0.2:6", B("twenty-bytes-payload")));
    EXPECT_FALSE(co_await WriteDatagram(*w, "[2001:db8::2]:7", B("last")));
    UoTPacketConn pc(std::make_shared<BytesConn>(ex, w->Written()));
    // Ten bytes hold "first" and "last" but not the payload of twenty, which is the case for the
    // short-buffer error.
    std::array<std::byte, 10> buf;
    auto r = co_await pc.ReadFrom(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), "first");
    // "first" was sent to a mapped IPv6 address and is reported as plain IPv4. It also shows that
    // the named datagram before it was consumed without a result.
    EXPECT_EQ(r.from.String(), "10.0.0.1:5");
    r = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(r.err.Is(common::buf::ErrShortBuffer()));
    EXPECT_EQ(r.n, 0u);
    r = co_await pc.ReadFrom(buf);
    // This read gets "last" intact, so the datagram that did not fit was taken off the stream to
    // its end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), "last");
    EXPECT_EQ(r.from.String(), "[2001:db8::2]:7");
    EXPECT_TRUE((co_await pc.ReadFrom(buf)).err.IsEOF());

    auto out = std::make_shared<BytesConn>(ex, "");
    UoTPacketConn writer(out);
    auto wr = co_await writer.WriteTo(B("hi"), net::Addr::Udp(*net::AddrPort::Parse("[fe80::1%lo]:9")));
    // The count covers the payload alone, not the header and address that went out with it.
    EXPECT_EQ(wr.n, 2u);
    // Offset 4 is just past the two lengths, where the address form stands; 4 means IPv6, and the
    // zone did not get in the way.
    EXPECT_EQ(out->Written().substr(4, 1), "\x04");
    EXPECT_EQ((co_await writer.WriteTo(B("hi"), net::Addr())).err.Message(), "address is nil");
  }());
}

// ---- multiplex ----

std::string Frame(uint8_t type, uint32_t id, std::string_view payload) {
  // The header has nine bytes: the type, then the stream id and the payload length as four
  // big-endian bytes each. Id 2 with three bytes of data gives 00 00 00 02 and 00 00 00 03.
  std::string s(9, '\0');
  s[0] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>(id >> (24 - 8 * i));
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) s[5 + i] = static_cast<char>(n >> (24 - 8 * i));
  return s + std::string(payload);
}

// The fields of one frame as read from the pipe, with the length kept only as the size of
// `payload`.
struct ParsedFrame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string payload;
};

// Reads one frame as the peer sees it.
Task<Result<ParsedFrame>> ReadFrame(net::Conn& c) {
  std::array<std::byte, 9> h;
  IoResult r = co_await net::ReadFull(c, h);
  if (r.err) co_return r.err;
  // Decodes a big-endian number of four bytes at a header offset; the id is at 1 and the payload
  // length at 5.
  auto u = [&](int at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | std::to_integer<uint32_t>(h[at + i]);
    return v;
  };
  // The payload is sized from the length in the header before it is read, so the following read
  // takes exactly this frame and leaves the stream at the next one.
  ParsedFrame f{std::to_integer<uint8_t>(h[0]), u(1), std::string(u(5), '\0')};
  if (!f.payload.empty()) {
    r = co_await net::ReadFull(c, std::as_writable_bytes(std::span(f.payload)));
    if (r.err) co_return r.err;
  }
  co_return f;
}

Task<void> ExpectFrame(net::Conn& c, uint8_t type, uint32_t id, std::string_view payload) {
  auto f = co_await ReadFrame(c);
  // A read error is recorded and ends this check early; the calling test carries on.
  if (!f) {
    ADD_FAILURE() << f.error().Message();
    co_return;
  }
  EXPECT_EQ(f->type, type);
  EXPECT_EQ(f->id, id);
  EXPECT_EQ(f->payload, payload);
}

Task<std::string> ReadAll(net::Conn& c, Error* end) {
  std::string out;
  // The buffer is small on purpose of splitting: longer stream data comes out over several reads,
  // and its order is tested with it.
  std::array<std::byte, 7> buf;
  for (;;) {
    IoResult r = co_await c.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      *end = r.err;
      co_return out;
    }
  }
}

// The text is taken by value, so it lives in the coroutine's own frame for as long as the write is
// suspended.
Task<void> WriteRaw(net::Conn& c, std::string bytes) {
  IoResult r = co_await c.Write(std::string_view(bytes));
  EXPECT_FALSE(r.err) << r.err.Message();
}

TEST(SudokuMultiplex, ClientSide) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [mine, peer] = net::deadline::Pipe(ex);
    std::string start(6, '\0');
    // The client's opening message and the peer's read run at the same time, so a write that waits
    // for its reader cannot stall the test. The later pairs joined by `&&` work the same way.
    auto [client, got] =
        co_await (StartMultiplexClient(mine) && net::ReadFull(*peer, std::as_writable_bytes(std::span(start))));
    CO_ASSERT(client.has_value());
    // 0x11 is 17, the session message type that the server side takes as multiplex, with a payload
    // length of zero.
    EXPECT_EQ(start, std::string("kip\x11\x00\x00", 6));
    auto ctx = context::Context::Background();

    auto [s1, open1] = co_await ((*client)->Dial(ctx, "a.com:80") && ReadFrame(*peer));
    CO_ASSERT(s1.has_value());
    EXPECT_EQ(open1->type, multiplex::kFrameOpen);
    // Ids start at 1 and rise by one with each successful dial below; id 0 is refused by the
    // server side.
    EXPECT_EQ(open1->id, 1u);
    EXPECT_EQ(open1->payload, std::string("\x03\x05" "a.com\x00\x50", 9));

    // A large write goes out in frames of at most 32768 bytes.
    const std::string big(100000, 'z');
    auto read_four = [&]() -> Task<std::vector<size_t>> {
      std::vector<size_t> sizes;
      for (int i = 0; i < 4; ++i) {
        auto f = co_await ReadFrame(*peer);
        // An unexpected frame ends the loop early, so the list comes out short and the comparison
        // below fails.
        if (!f || f->type != multiplex::kFrameData || f->id != 1) break;
        sizes.push_back(f->payload.size());
      }
      co_return sizes;
    };
    auto [wrote, sizes] = co_await ((*s1)->Write(std::string_view(big)) && read_four());
    EXPECT_EQ(wrote.n, big.size());
    // Three full frames carry 98304 bytes, which leaves 1696 of the 100000 for the fourth.
    EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
    // An empty write sends no frame: the next one the peer reads is the open for stream 2.
    EXPECT_EQ((co_await (*s1)->Write(std::span<const std::byte>())).n, 0u);

    auto [s2, open2] = co_await ((*client)->Dial(ctx, "[::1]:1") && ReadFrame(*peer));
    CO_ASSERT(s2.has_value());
    EXPECT_EQ(open2->id, 2u);

    // An open sent to a client is refused; the session stays open.
    co_await (WriteRaw(*peer, Frame(multiplex::kFrameOpen, 9, "x")) &&
              ExpectFrame(*peer, multiplex::kFrameReset, 9, "unexpected open"));
    // A refusal is two frames, the reset with its reason and then a close for the same id. Both
    // have to be read here, or the next check would meet the close.
    co_await ExpectFrame(*peer, multiplex::kFrameClose, 9, "");

    // A reset's reason is trimmed; a blank one reads "reset". Data before a close is read in full.
    co_await WriteRaw(*peer, Frame(multiplex::kFrameReset, 1, "  denied\n"));
    // Data for id 77, which no stream has, is dropped without a reply, and the frames for stream 2
    // around it still join up to "abcdef".
    co_await WriteRaw(*peer, Frame(multiplex::kFrameData, 2, "abc") + Frame(multiplex::kFrameData, 77, "lost") +
                                 Frame(multiplex::kFrameData, 2, "def") + Frame(multiplex::kFrameClose, 2, ""));
    Error end1, end2;
    EXPECT_EQ(co_await ReadAll(**s1, &end1), "");
    EXPECT_EQ(end1.Message(), "denied");
    EXPECT_EQ(co_await ReadAll(**s2, &end2), "abcdef");
    EXPECT_TRUE(end2.IsEOF());
    // The peer's close ends both directions for the stream, so a later write gets EOF as well.
    EXPECT_TRUE((co_await (*s2)->Write(std::string_view("late"))).err.IsEOF());
    EXPECT_FALSE((*s2)->Close());  // after the peer's close: nothing is sent

    auto [s3, open3] = co_await ((*client)->Dial(ctx, "b.com:1") && ReadFrame(*peer));
    CO_ASSERT(s3.has_value());
    EXPECT_EQ(open3->id, 3u);
    co_await WriteRaw(*peer, Frame(multiplex::kFrameReset, 3, " \r\n\t"));
    Error end3;
    co_await ReadAll(**s3, &end3);
    EXPECT_EQ(end3.Message(), "reset");

    auto [s4, open4] = co_await ((*client)->Dial(ctx, "b.com:2") && ReadFrame(*peer));
    CO_ASSERT(s4.has_value());
    // `Close` is a plain call that returns before the peer has read anything; the close frame is
    // picked up afterwards. Calling it twice is allowed.
    EXPECT_FALSE((*s4)->Close());
    EXPECT_FALSE((*s4)->Close());
    co_await ExpectFrame(*peer, multiplex::kFrameClose, 4, "");
    auto [s5, open5] = co_await ((*client)->Dial(ctx, "b.com:3") && ReadFrame(*peer));
    EXPECT_EQ(open5.has_value() ? open5->id : 0, 5u);  // the second Close sent nothing

    // A blank target and one without a port are both refused locally, with no peer reading, so no
    // open frame is expected for them.
    EXPECT_EQ((co_await (*client)->Dial(ctx, "  ")).error().Message(), "target address cannot be empty");
    EXPECT_EQ((co_await (*client)->Dial(ctx, "x")).error().Message(),
              "encode target address failed: address x: missing port in address");
    auto ended = context::WithCancel(ctx);
    // The second member of the pair cancels the context, so the dial starts with one that has
    // already ended.
    ended.second();
    EXPECT_TRUE((co_await (*client)->Dial(ended.first, "c.com:1")).error().Is(Error::Canceled()));

    // An over-long frame ends the session with its length.
    co_await WriteRaw(*peer, Frame(multiplex::kFrameData, 1, "").substr(0, 5) + std::string("\x00\x04\x00\x01", 4));
    // The session reads frames on its own, so the test has to wait until it has come to this one.
    EXPECT_TRUE(co_await testing::Eventually([&] { return (*client)->IsClosed(); }));
    EXPECT_EQ((co_await (*client)->Dial(ctx, "c.com:1")).error().Message(), "multiplex session is closed");
    // The session's own error reaches its streams, even this one that was already closed from this
    // end.
    EXPECT_EQ((co_await (*s4)->Write(std::string_view("x"))).err.Message(), "invalid mux frame length: 262145");
  }());
}

TEST(SudokuMultiplex, ServerSide) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [mine, peer] = net::deadline::Pipe(ex);
    // No opening message is sent by the peer here: the accept starts directly with frames, as
    // after the session message has been read.
    auto server = AcceptMultiplexServer(mine);
    CO_ASSERT(server.has_value());
    const std::string target = std::string("\x01\x7f\x00\x00\x01\x01\xbb", 7);

    co_await (WriteRaw(*peer, Frame(multiplex::kFrameOpen, 0, target)) &&
              ExpectFrame(*peer, multiplex::kFrameReset, 0, "invalid stream id"));
    co_await ExpectFrame(*peer, multiplex::kFrameClose, 0, "");

    // A target that does not decode: the stream is closed, the session goes on.
    co_await WriteRaw(*peer, Frame(multiplex::kFrameOpen, 1, "\x09"));
    // The target is decoded when the stream is accepted and not when the open arrives, so the
    // error comes from `AcceptTCP`, and the peer learns of it through a close for id 1.
    auto [bad, closed] = co_await ((*server)->AcceptTCP() && ReadFrame(*peer));
    EXPECT_EQ(bad.error().Message(), "unknown address type: 9");
    EXPECT_TRUE(closed.has_value() && closed->type == multiplex::kFrameClose && closed->id == 1);

    // Data queued before the stream is accepted; a frame of the largest size is taken.
    const std::string largest(262144, 'q');
    co_await WriteRaw(*peer, Frame(multiplex::kFrameOpen, 2, target) + Frame(multiplex::kFrameData, 2, "hello") +
                                 Frame(multiplex::kFrameData, 2, largest));
    // A second open for an id in use is refused, but the first stream has to survive it, as the
    // data sent and read below shows.
    co_await (WriteRaw(*peer, Frame(multiplex::kFrameOpen, 2, target)) &&
              ExpectFrame(*peer, multiplex::kFrameReset, 2, "stream already exists"));
    co_await ExpectFrame(*peer, multiplex::kFrameClose, 2, "");
    // The close for id 99 and the reset for id 98 name streams that do not exist. They are passed
    // over, and the frames around them still reach stream 2.
    co_await WriteRaw(*peer, Frame(multiplex::kFrameData, 2, "!") + Frame(multiplex::kFrameClose, 99, "") +
                                 Frame(multiplex::kFrameReset, 98, "x") + Frame(multiplex::kFrameClose, 2, ""));
    auto ok = co_await (*server)->AcceptTCP();
    CO_ASSERT(ok.has_value());
    EXPECT_EQ(ok->target, "127.0.0.1:443");
    Error end;
    // The text joins what was queued before the accept with the "!" sent after the refused open,
    // in the order sent.
    EXPECT_EQ(co_await ReadAll(*ok->stream, &end), "hello" + largest + "!");
    EXPECT_TRUE(end.IsEOF());

    // A stream still open when the session closes reports the closed-pipe error after its data.
    co_await WriteRaw(*peer, Frame(multiplex::kFrameOpen, 3, target) + Frame(multiplex::kFrameData, 3, "tail"));
    auto third = co_await (*server)->AcceptTCP();
    CO_ASSERT(third.has_value());
    // The reader handles frames in order: once this refusal comes back, "tail" is queued.
    co_await (WriteRaw(*peer, Frame(multiplex::kFrameOpen, 0, "")) &&
              ExpectFrame(*peer, multiplex::kFrameReset, 0, "invalid stream id"));
    co_await ExpectFrame(*peer, multiplex::kFrameClose, 0, "");
    (*server)->Close();
    Error end3;
    // Closing the session does not throw away queued data: the reader first gets "tail" and then
    // the error.
    EXPECT_EQ(co_await ReadAll(*third->stream, &end3), "tail");
    EXPECT_TRUE(end3.Is(net::ErrClosedPipe()));
    EXPECT_TRUE((co_await third->stream->Write(std::string_view("x"))).err.Is(net::ErrClosedPipe()));
    // An accept after the close fails at once with the same error and does not wait for a stream.
    EXPECT_TRUE((co_await (*server)->AcceptTCP()).error().Is(net::ErrClosedPipe()));
  }());
}

TEST(SudokuMultiplex, OversizedOpenLeavesTheSessionOpen) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [mine, peer] = net::deadline::Pipe(ex);
    auto sess = multiplex::Session::NewClient(mine);
    CO_ASSERT(sess.has_value());
    // One byte above the frame limit. The size is checked on the sending side, so unlike an
    // over-long frame from the peer it costs only this open and not the session.
    std::vector<uint8_t> payload(262145);
    auto r = co_await (*sess)->OpenStream(payload);
    EXPECT_EQ(r.error().Message(), "mux open failed: mux payload too large: 262145");
    EXPECT_FALSE((*sess)->IsClosed());
    // Streams are opened by the client and accepted by the server, so a client session refuses to
    // wait for one.
    EXPECT_EQ((co_await (*sess)->AcceptStream()).error().Message(), "accept is not supported on client sessions");
    (*sess)->Close();
  }());
}

}  // namespace
}  // namespace ferrox::transport::sudoku
