// The yamux codec against the reference library's bytes, and a session with it against hand-made
// frames: the acceptor's prompt ACK, ping replies, half-close, reset, windows and bad input.
#include "transport/mux/mux_support.hpp"
#include "transport/mux/yamux.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using ferrox::testing::CoRunner;
using ferrox::testing::Eventually;
using ferrox::testing::Text;

TEST(YamuxCodec, RoundTripsTheReferenceExchange) {
  YamuxCodec c;
  struct Case {
    const char* hex;
    FrameKind kind;
    uint8_t flags;
    uint32_t id;
    std::string payload;
    WindowForm form;
    uint32_t value;  // window delta or ping/go-away value
  };
  // A header is 12 bytes with big-endian numbers: version, type, 16-bit flags, 32-bit stream id
  // and a last 32-bit field whose meaning depends on the type. It is the payload length for data
  // (type 0), the window delta for type 1, and a plain value for pings and go-aways. So `00020000`
  // on a type 1 frame grants 131072 more bytes.
  const Case cases[] = {
      {"00 01 0001 00000001 00000000", FrameKind::kStream, kFlagSyn, 1, "", WindowForm::kDelta, 0},
      {"00 00 0000 00000001 00000005 68656c6c6f", FrameKind::kStream, 0, 1, "hello", WindowForm::kNone, 0},
      {"00 01 0002 00000001 00000000", FrameKind::kStream, kFlagAck, 1, "", WindowForm::kDelta, 0},
      {"00 01 0004 00000001 00000000", FrameKind::kStream, kFlagFin, 1, "", WindowForm::kDelta, 0},
      {"00 01 0008 00000003 00000000", FrameKind::kStream, kFlagRst, 3, "", WindowForm::kDelta, 0},
      {"00 01 0000 00000001 00020000", FrameKind::kStream, 0, 1, "", WindowForm::kDelta, 131072},
      {"00 02 0001 00000000 00000007", FrameKind::kPing, kFlagSyn, 0, "", WindowForm::kNone, 7},
      {"00 02 0002 00000000 00000007", FrameKind::kPingAck, kFlagAck, 0, "", WindowForm::kNone, 7},
      {"00 03 0000 00000000 00000000", FrameKind::kGoAway, 0, 0, "", WindowForm::kNone, 0},
  };
  for (const auto& k : cases) {
    const auto wire = Hex(k.hex);
    auto r = c.Decode(wire);
    ASSERT_EQ(r.status, DecodeResult::kFrame) << k.hex << ": " << r.err.Message();
    EXPECT_EQ(r.consumed, wire.size()) << k.hex;
    EXPECT_EQ(r.frame.kind, k.kind) << k.hex;
    EXPECT_EQ(r.frame.id, k.id) << k.hex;
    EXPECT_EQ(Text(r.frame.payload), k.payload) << k.hex;
    EXPECT_EQ(r.frame.window_form, k.form) << k.hex;
    // The expected number sits in `window` for delta frames and in `value` for the others. A data
    // frame's length shows up as the size of its payload instead, so the "hello" case expects 0
    // here.
    EXPECT_EQ(k.form == WindowForm::kDelta ? r.frame.window : r.frame.value, k.value) << k.hex;
    if (k.kind == FrameKind::kStream) {
      EXPECT_EQ(r.frame.flags, k.flags) << k.hex;
    }
    // One byte short must never pass as a frame, whether the missing byte belongs to the header or
    // to the payload.
    EXPECT_EQ(c.Decode(std::span(wire).first(wire.size() - 1)).status, DecodeResult::kNeedMore) << k.hex;
  }
  // Open, accept, FIN and reset all go out as type 1 frames with a zero delta and differ only in
  // their flag: 1, 2, 4 and 8. A keep-alive is a ping with SYN, and its answer is a ping with ACK.
  std::vector<std::byte> out;
  c.EncodeOpen(1, out);
  c.EncodeData(1, ferrox::testing::Bytes("hello"), out);
  c.EncodeAccept(1, out);
  c.EncodeFin(1, out);
  c.EncodeReset(3, out);
  c.EncodeKeepAlive(0, out);
  c.EncodePingAck(0, out);
  c.EncodeGoAway(kGoAwayNormal, out);
  EXPECT_EQ(out, Hex("00 01 0001 00000001 00000000  00 00 0000 00000001 00000005 68656c6c6f"
                     "00 01 0002 00000001 00000000  00 01 0004 00000001 00000000  00 01 0008 00000003 00000000"
                     "00 02 0001 00000000 00000000  00 02 0002 00000000 00000000  00 03 0000 00000000 00000000"));
}

TEST(YamuxCodec, GrantsOnceHalfAWindowWasConsumed) {
  YamuxCodec c;
  // The window is 262144 bytes. At 131071 read nothing is sent; at 131072 the codec grants a delta
  // of the same size, `00020000`, and the limit moves to 393216. As yamux sends deltas and not
  // absolute limits, what goes on the wire and what is added to `granted` must agree, or the two
  // ends would drift apart.
  RecvWindow w{.granted = kYamuxWindow};
  std::vector<std::byte> out;
  w.read = kYamuxWindow / 2 - 1;
  c.MaybeGrant(1, w, out);
  EXPECT_TRUE(out.empty());
  w.read = kYamuxWindow / 2;
  c.MaybeGrant(1, w, out);
  EXPECT_EQ(out, Hex("00 01 0000 00000001 00020000"));
  EXPECT_EQ(w.granted, kYamuxWindow + kYamuxWindow / 2);
}

TEST(YamuxCodec, RejectsBadHeaders) {
  YamuxCodec c;
  // These are headers without payload, so the refusal must come before any payload is awaited. The
  // data frame is one byte over the limit: `00040001` is 262145, against a window of 262144.
  const std::pair<const char*, const char*> cases[] = {
      {"01 00 0000 00000001 00000000", "yamux: unknown version 1"},
      {"00 04 0000 00000001 00000000", "yamux: unknown frame type 4"},
      {"00 00 0000 00000001 00040001", "yamux: data frame of 262145 bytes"},
      {"00 03 0000 00000000 00000003", "yamux: unknown go-away code 3"},
      {"00 01 0001 00000000 00000000", "yamux: open of stream 0"},
  };
  for (const auto& [hex, error] : cases) {
    auto r = c.Decode(Hex(hex));
    ASSERT_EQ(r.status, DecodeResult::kError) << hex;
    EXPECT_EQ(r.err.Message(), error);
  }
}

// Reads exactly `n` bytes from the raw side of a pipe.
Task<std::vector<std::byte>> ReadRaw(net::Conn& raw, size_t n) {
  std::vector<std::byte> got(n);
  auto r = co_await net::ReadFull(raw, got);
  // After a short read the vector still has `n` bytes, the rest of them zero, so the caller's
  // comparison fails as well and shows what did arrive.
  EXPECT_FALSE(r.err) << r.err.Message();
  co_return got;
}

TEST(YamuxSession, ServerAcksAtOnceAndAnswersPings) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = WithRawPeer(ex, std::make_unique<YamuxCodec>(), false);
    co_await peer.raw->Write(Hex("00 01 0001 00000001 00000000  00 00 0000 00000001 00000005 68656c6c6f"));
    // The ACK comes before the application accepts anything.
    EXPECT_EQ(co_await ReadRaw(*peer.raw, 12), Hex("00 01 0002 00000001 00000000"));
    // The ping carries 0x2a, which must come back unchanged with the ACK flag in place of SYN, so
    // that a peer can match answers to its pings.
    co_await peer.raw->Write(Hex("00 02 0001 00000000 0000002a"));
    EXPECT_EQ(co_await ReadRaw(*peer.raw, 12), Hex("00 02 0002 00000000 0000002a"));

    auto s = *co_await peer.session->Accept();
    std::array<std::byte, 5> hello;
    EXPECT_FALSE((co_await net::ReadFull(*s, hello)).err);
    EXPECT_EQ(Text(hello), "hello");
    // Half-close from the client: the server reads EOF and may still answer.
    co_await peer.raw->Write(Hex("00 01 0004 00000001 00000000"));
    EXPECT_TRUE((co_await s->Read(hello)).err.IsEOF());
    // The peer's FIN ended just its own direction, so this write must still go through.
    co_await s->Write(std::string_view("world"));
    EXPECT_FALSE(s->CloseWrite());
    // A data frame of 12 + 5 bytes, then the FIN. The order matters: a FIN that overtook "world"
    // would cut the answer off.
    EXPECT_EQ(co_await ReadRaw(*peer.raw, 17 + 12),
              Hex("00 00 0000 00000001 00000005 776f726c64  00 01 0004 00000001 00000000"));
    // With both directions ended the session forgets the stream by itself, although `s` still
    // refers to it and was never closed.
    EXPECT_TRUE(co_await Eventually([&] { return peer.session->NumStreams() == 0; }));
  }());
}

TEST(YamuxSession, ResetEndsTheStreamAtOnce) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = WithRawPeer(ex, std::make_unique<YamuxCodec>(), false);
    co_await peer.raw->Write(Hex("00 00 0001 00000001 00000002 6869"));  // open by Data with SYN
    // Takes the ACK for the open off the wire.
    co_await ReadRaw(*peer.raw, 12);
    auto s = *co_await peer.session->Accept();
    co_await peer.raw->Write(Hex("00 01 0008 00000001 00000000"));
    std::array<std::byte, 4> buf;
    // Waiting until the session has dropped the stream makes sure the reset was handled. A read
    // issued earlier could still return the buffered "hi" and make the next check depend on
    // timing.
    EXPECT_TRUE(co_await Eventually([&] { return peer.session->NumStreams() == 0; }));
    EXPECT_TRUE((co_await s->Read(buf)).err.Is(ErrStreamReset()));  // buffered bytes go with the reset
    EXPECT_TRUE((co_await s->Write(std::string_view("x"))).err.Is(ErrStreamReset()));
    EXPECT_FALSE(peer.session->IsClosed());
  }());
}

TEST(YamuxSession, ProtocolFaultsEndTheSession) {
  std::vector<std::byte> overflow = Hex("00 01 0001 00000001 00000000");
  for (int i = 0; i < 2; ++i) {  // two full windows without a grant in between
    auto f = Hex("00 00 0000 00000001 00040000");
    // The header announces 0x00040000 bytes, and growing the vector supplies them as zeros. The
    // first frame uses the window up exactly; the second is over it.
    f.resize(f.size() + kYamuxWindow);
    overflow.insert(overflow.end(), f.begin(), f.end());
  }
  struct Case {
    const char* what;
    std::vector<std::byte> wire;
    const char* error;
  };
  // Each input is valid up to its last fault. In the reset case, flags `000f` are SYN, ACK, FIN
  // and RST in one frame, so the stream opens and ends at once. In the far-behind case `00000401`
  // is stream 1025, which makes stream 3 count as reused although it was never opened; the next
  // test shows 1 and 3 accepted right after 5.
  const Case cases[] = {
      {"window overflow", overflow, "multiplex session: stream 1 sent past its window"},
      {"second open", Hex("00 01 0001 00000001 00000000 00 01 0001 00000001 00000000"),
       "multiplex session: stream 1 opened twice"},
      // Its first stream is gone from the session but not from whoever accepted it.
      {"open again after a reset", Hex("00 01 000f 00000001 00000000 00 01 0001 00000001 00000000"),
       "multiplex session: stream 1 opened twice"},
      // Further behind the highest open than racing writers reorder: counted as reused.
      {"open again far behind", Hex("00 01 0001 00000001 00000000 00 01 0004 00000001 00000000 "
                                    "00 01 0001 00000401 00000000 00 01 0001 00000003 00000000"),
       "multiplex session: stream 3 opened twice"},
      {"second FIN", Hex("00 01 0001 00000001 00000000 00 01 0004 00000001 00000000 00 01 0004 00000001 00000000"),
       "multiplex session: stream 1 ended twice"},
      {"go away with an error", Hex("00 03 0000 00000000 00000001"), "multiplex session: peer went away with error code 1"},
      {"unknown type", Hex("00 07 0000 00000000 00000000"), "yamux: unknown frame type 7"},
  };
  for (const auto& c : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      Error err = co_await ServerErrorAfter(std::make_unique<YamuxCodec>(), c.wire);
      // "still running" stands in for the missing error, so a session that failed to notice the
      // fault shows up as such in the message.
      EXPECT_EQ(err ? err.Message() : "still running", c.error) << c.what;
    }());
  }
}

// A peer's writers may race, so its opens can arrive out of order; each is a stream of its own.
TEST(YamuxSession, OpensOutOfOrderAreAccepted) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = WithRawPeer(ex, std::make_unique<YamuxCodec>(), false);
    co_await peer.raw->Write(
        Hex("00 01 0001 00000005 00000000  00 01 0001 00000001 00000000  00 01 0001 00000003 00000000"));
    EXPECT_EQ(co_await ReadRaw(*peer.raw, 3 * 12),
              Hex("00 01 0002 00000005 00000000  00 01 0002 00000001 00000000  00 01 0002 00000003 00000000"));
    // Streams are handed out in the order their opens arrived, not by id, and the ACKs above keep
    // that order too.
    for (uint32_t id : {5u, 1u, 3u}) {
      auto s = co_await peer.session->Accept();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      EXPECT_EQ((*s)->id(), id);
    }
    EXPECT_FALSE(peer.session->IsClosed());
  }());
}

TEST(YamuxSession, GoAwayStopsNewStreamsOnly) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = WithRawPeer(ex, std::make_unique<YamuxCodec>(), true);
    auto s = *co_await peer.session->Open();
    co_await s->Write(std::string_view("a"));
    // The open (12 bytes) and the data frame with "a" (13 bytes) are read off first.
    EXPECT_EQ(co_await ReadRaw(*peer.raw, 12 + 13), Hex("00 01 0001 00000001 00000000 00 00 0000 00000001 00000001 61"));
    // A go-away with code 0 is a normal end and leaves the session running, unlike code 1 in the
    // faults above. The data frame behind it also carries the ACK for stream 1.
    co_await peer.raw->Write(Hex("00 03 0000 00000000 00000000  00 00 0002 00000001 00000001 62"));
    std::array<std::byte, 1> b;
    EXPECT_EQ((co_await s->Read(b)).n, 1u);
    // The go-away came before "b" on the wire, so having read "b" means that the session has
    // already handled it, and no wait is needed before this check.
    EXPECT_TRUE((co_await peer.session->Open()).error().Is(ErrGoingAway()));
    EXPECT_FALSE(peer.session->IsClosed());
  }());
}

// A stream closed here while its peer still sends keeps granting window, so the peer's writer
// never waits on a stream nobody reads.
TEST(YamuxSession, ClosedStreamKeepsThePeerFlowing) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both ends are real sessions here, because the grants of the closed end have to reach a real
    // writer.
    auto pair = co_await Sessions([] { return std::make_unique<YamuxCodec>(); });
    auto opened = co_await pair.client->Open();
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    if (!opened) co_return;
    auto c = *opened;
    // The client sends a byte before closing, and the server accepts the stream, so both ends know
    // it by the time `c` goes away.
    co_await c->Write(std::string_view("x"));
    auto accepted = co_await pair.server->Accept();
    EXPECT_TRUE(accepted.has_value()) << accepted.error().Message();
    if (!accepted) co_return;
    auto s = *accepted;
    c->Close();
    const auto chunk = RandomPayload(65536, 3);
    size_t written = 0;
    for (int i = 0; i < 32; ++i) {  // eight windows' worth
      auto r = co_await s->Write(chunk);
      // Bytes are added before the error check, so a write that fails halfway still counts what it
      // got through.
      written += r.n;
      if (r.err) break;
    }
    // 32 writes of 65536 make 2097152 bytes, eight times the 262144 window. Without grants from
    // the closed end the writer would get no further than the first window.
    EXPECT_EQ(written, 32u * 65536);
    s->Close();
  }());
}

}  // namespace
}  // namespace ferrox::transport::mux
