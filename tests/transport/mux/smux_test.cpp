// The smux codec against captured and reference bytes, and a session with it against hand-made
// frames: bad input, frames for unknown streams, what our ends put on the wire, deadlines.
#include "transport/mux/mux_support.hpp"
#include "transport/mux/smux.hpp"

namespace ferrox::transport::mux::smux_test {
namespace {

using namespace testing_mux;
using ferrox::testing::CoRunner;
using ferrox::testing::Eventually;

// Every call makes a fresh codec, since the session it goes to takes ownership of it.
std::unique_ptr<Codec> Smux(uint8_t version) { return std::make_unique<SmuxCodec>(SmuxOptions{.version = version}); }

// ---- codec ----

TEST(SmuxCodec, DecodesWhatTheTunnelPeerSent) {
  SmuxCodec v1({.version = 1}), v2({.version = 2});
  struct Case {
    // The codec is held by reference, so `v1` and `v2` are declared before the table and outlive
    // it.
    const SmuxCodec& codec;
    const char* hex;
    FrameKind kind;
    uint8_t flags;
    uint32_t id;
    std::string payload;
    WindowForm form;
    uint32_t window;
  };
  // A header is 8 bytes with little-endian numbers: version, command, 16-bit length, 32-bit stream
  // id. So `01 02 0500 03000000` is version 1, command 2, 5 bytes for stream 3. Command 4 carries
  // two 32-bit numbers, bytes consumed and window, and the decoder gives their sum as an absolute
  // limit: `050c1000` is 1051653 and `00002000` is 2097152.
  const Case cases[] = {
      {v1, "01 00 0000 03000000", FrameKind::kStream, kFlagSyn, 3, "", WindowForm::kNone, 0},
      {v1, "01 02 0500 03000000 68656c6c6f", FrameKind::kStream, 0, 3, "hello", WindowForm::kNone, 0},
      {v1, "01 03 0000 00000000", FrameKind::kNop, 0, 0, "", WindowForm::kNone, 0},
      {v1, "01 01 0000 03000000", FrameKind::kStream, kFlagFin, 3, "", WindowForm::kNone, 0},
      {v2, "02 04 0800 03000000 05000000 00002000", FrameKind::kStream, 0, 3, "", WindowForm::kAbsolute, 5 + 2097152},
      {v2, "02 04 0800 03000000 050c1000 00002000", FrameKind::kStream, 0, 3, "", WindowForm::kAbsolute, 1051653 + 2097152},
  };
  for (const auto& c : cases) {
    auto wire = Hex(c.hex);
    wire.push_back(std::byte{0x55});  // the next frame's first byte stays unread
    auto r = c.codec.Decode(wire);
    ASSERT_EQ(r.status, DecodeResult::kFrame) << c.hex << ": " << r.err.Message();
    EXPECT_EQ(r.consumed, wire.size() - 1) << c.hex;
    EXPECT_EQ(r.frame.kind, c.kind) << c.hex;
    EXPECT_EQ(r.frame.flags, c.flags) << c.hex;
    // The id is compared for stream frames alone; a keep-alive belongs to no stream.
    if (c.kind == FrameKind::kStream) {
      EXPECT_EQ(r.frame.id, c.id) << c.hex;
    }
    EXPECT_EQ(ferrox::testing::Text(r.frame.payload), c.payload) << c.hex;
    EXPECT_EQ(r.frame.window_form, c.form) << c.hex;
    EXPECT_EQ(r.frame.window, c.window) << c.hex;
    // Every proper prefix, the empty one included, must ask for more rather than fail. Below 8
    // bytes the length is still unknown, so the decoder can ask only for the header; after that it
    // asks for the whole frame. The 13-byte "hello" frame needs 8 at cuts 0 to 7 and 13 at cuts 8
    // to 12.
    for (size_t cut = 0; cut < wire.size() - 1; ++cut) {
      auto part = c.codec.Decode(std::span(wire).first(cut));
      EXPECT_EQ(part.status, DecodeResult::kNeedMore) << c.hex << " cut at " << cut;
      EXPECT_EQ(part.need, cut < kSmuxHeaderSize ? kSmuxHeaderSize : wire.size() - 1) << c.hex;
    }
  }
}

TEST(SmuxCodec, RejectsWhatWouldDesynchroniseTheStream) {
  SmuxCodec v1({.version = 1}), v2({.version = 2});
  struct Case {
    const SmuxCodec& codec;
    const char* hex;
    const char* error;
  };
  // These inputs are bare headers, even where the length field announces a payload. The decoder
  // must therefore refuse them from the header alone: answering `kNeedMore` for `01 00 0100
  // 03000000` would leave it waiting for a byte that a correct peer never sends.
  const Case cases[] = {
      {v1, "02 02 0000 03000000", "smux: frame of version 2 in a version 1 session"},
      {v2, "01 00 0000 03000000", "smux: frame of version 1 in a version 2 session"},
      {v1, "01 05 0000 03000000", "smux: unknown command 5"},
      {v1, "01 04 0800 03000000", "smux: unknown command 4"},  // no UPD in version 1
      {v1, "01 00 0100 03000000", "smux: command 0 with a payload of 1 bytes"},
      {v1, "01 01 0200 03000000", "smux: command 1 with a payload of 2 bytes"},
      {v1, "01 03 0100 00000000", "smux: command 3 with a payload of 1 bytes"},
      {v2, "02 04 0400 03000000", "smux: window update of 4 bytes"},
  };
  for (const auto& c : cases) {
    auto r = c.codec.Decode(Hex(c.hex));
    ASSERT_EQ(r.status, DecodeResult::kError) << c.hex;
    EXPECT_EQ(r.err.Message(), c.error);
  }
}

TEST(SmuxCodec, EncodesLikeTheReference) {
  SmuxCodec v1({.version = 1}), v2({.version = 2});
  // The encoders append to `out` without clearing it, so one buffer collects four frames and also
  // checks that they follow each other without gaps.
  std::vector<std::byte> out;
  v1.EncodeOpen(3, out);
  v1.EncodeData(3, ferrox::testing::Bytes("hello"), out);
  // The 7 leaves no trace on the wire: a smux keep-alive has no field for a value, and its frame
  // ends in a zero stream id.
  v1.EncodeKeepAlive(7, out);
  v1.EncodeFin(3, out);
  EXPECT_EQ(out, Hex("01000000 03000000 01020500 03000000 68656c6c6f 01030000 00000000 01010000 03000000"));

  // Version 2 with the default 64 KiB stream buffer: an update on the first read, then only once
  // half the buffer has been consumed since the last one.
  out.clear();
  // `granted` is an absolute limit, counted in bytes since the stream began, not the room that is
  // left. After 5 bytes read, the update announces 5 + 65536 = 65541, which is below the initial
  // 262144, so `granted` stays where it was.
  RecvWindow w{.granted = kSmuxInitialWindow};
  w.read = 5;
  v2.MaybeGrant(3, w, out);
  EXPECT_EQ(out, Hex("02 04 0800 03000000 05000000 00000100"));
  EXPECT_EQ(w.granted, kSmuxInitialWindow);  // never lowered below what the peer may already use
  out.clear();
  // The count runs from the last update, at 5 bytes read. 32767 more is one byte short of half the
  // 65536 buffer, so nothing is sent.
  w.read = 5 + 32767;
  v2.MaybeGrant(3, w, out);
  EXPECT_TRUE(out.empty());
  // Exactly half is enough. The consumed field is then 32773, or 0x8005, written `05800000`.
  w.read = 5 + 32768;
  v2.MaybeGrant(3, w, out);
  EXPECT_EQ(out, Hex("02 04 0800 03000000 05800000 00000100"));
  out.clear();
  // Only now does consumed plus buffer, 365536, pass the initial limit, so `granted` rises for the
  // first time.
  w.read = 300000;
  v2.MaybeGrant(3, w, out);
  EXPECT_EQ(w.granted, 300000u + 65536);
  out.clear();
  // Version 1 has no window updates, so the same call must write nothing, however much was read.
  v1.MaybeGrant(3, w, out);
  EXPECT_TRUE(out.empty());
}

RawPeer ServerWithRawClient(const Executor& ex, uint8_t version) {
  // `false` makes the session the server end; the test plays the client by writing bytes to `raw`.
  return WithRawPeer(ex, Smux(version), false);
}

TEST(SmuxSessionBadInput, FaultsCloseTheSession) {
  // The header announces 65535 bytes (`ffff`), the most a 16-bit length can hold. `Hex` reads two
  // digits per byte, hence twice as many zeros.
  std::string big_psh = "02 02 ffff 03000000" + std::string(65535 * 2, '0');
  struct Case {
    const char* what;
    uint8_t version;
    std::vector<std::byte> wire;
    const char* error;
  };
  // The stream must be opened first, as data for an unknown stream is dropped and would not count
  // against a window. Four of the frames make 262140 bytes and still fit; the fifth goes over.
  std::vector<std::byte> overflow = Hex("02 00 0000 03000000");
  for (int i = 0; i < 5; ++i) {  // 5 x 65535 > the 262144 a sender may use before any update
    auto f = Hex(big_psh);
    overflow.insert(overflow.end(), f.begin(), f.end());
  }
  const Case cases[] = {
      {"window overflow", 2, overflow, "multiplex session: stream 3 sent past its window"},
      {"unknown command", 1, Hex("01 00 0000 03000000 01 07 0000 03000000"), "smux: unknown command 7"},
      {"version change", 1, Hex("01 00 0000 03000000 02 02 0000 03000000"), "smux: frame of version 2 in a version 1 session"},
  };
  for (const auto& c : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      Error err = co_await ServerErrorAfter(Smux(c.version), c.wire);
      EXPECT_EQ(err ? err.Message() : "still running", c.error) << c.what;
    }());
  }
}

TEST(SmuxSessionBadInput, FramesForUnknownStreamsAreDropped) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = ServerWithRawClient(ex, 2);
    // Stream 9 is never opened, yet gets data, a FIN and a window update. Stream 3 is then opened
    // twice and sent "ok". Reading "ok" below shows that the session kept its place in the byte
    // stream while skipping all of that.
    co_await peer.raw->Write(Hex("02 02 0300 09000000 616263  02 01 0000 09000000  02 04 0800 09000000 00000000 00000100"
                                 "02 00 0000 03000000  02 00 0000 03000000  02 02 0200 03000000 6f6b"));
    auto s = co_await peer.session->Accept();
    // gtest's `ASSERT_` macros use a plain `return`, which a coroutine may not contain, so the
    // check is an `EXPECT_` followed by `co_return`.
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    std::array<std::byte, 2> got;
    EXPECT_FALSE((co_await net::ReadFull(**s, got)).err);
    EXPECT_EQ(ferrox::testing::Text(got), "ok");
    EXPECT_EQ(peer.session->NumStreams(), 1u);  // the repeated open was ignored
    EXPECT_FALSE(peer.session->IsClosed());
  }());
}

// What our ends put on the wire, byte for byte: the client's open and data, the version-2
// server's window update after its first read, FIN on close.
TEST(SmuxSessionWire, ClientAndServerFramesMatchTheReference) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto peer = WithRawPeer(ex, Smux(1), true);
      auto& raw = peer.raw;
      auto& client = peer.session;
      auto s = *co_await client->Open();
      co_await s->Write(std::string_view("hello"));
      // A frame filled in place goes out as the same frame would by copy.
      auto [room, err] = co_await s->WriteRoom(64);
      EXPECT_EQ(room.size(), 64u);
      std::copy_n(ferrox::testing::Bytes("abc").begin(), 3, room.begin());
      // Just 3 of the 64 bytes of room are committed, and the expected frame has length `0300`:
      // the header must follow the commit, not the room.
      EXPECT_EQ((co_await s->CommitWrite(3)).n, 3u);
      s->Close();
      // Open, "hello", "abc" and FIN: 8 bytes of header each, plus 5 and 3 of payload.
      std::vector<std::byte> got(8 + 13 + 11 + 8);
      EXPECT_FALSE((co_await net::ReadFull(*raw, got)).err);
      EXPECT_EQ(got, Hex("01 00 0000 03000000 01 02 0500 03000000 68656c6c6f 01 02 0300 03000000 616263 01 01 0000 03000000"));
    }
    {
      auto peer = ServerWithRawClient(ex, 2);
      co_await peer.raw->Write(Hex("02 00 0000 03000000 02 02 0500 03000000 68656c6c6f"));
      auto s = *co_await peer.session->Accept();
      std::array<std::byte, 5> hello;
      EXPECT_FALSE((co_await net::ReadFull(*s, hello)).err);
      std::vector<std::byte> upd(16);
      EXPECT_FALSE((co_await net::ReadFull(*peer.raw, upd)).err);
      EXPECT_EQ(upd, Hex("02 04 0800 03000000 05000000 00000100"));
      co_await peer.raw->Write(Hex("02 01 0000 03000000"));
      // The peer's FIN ends both directions here: reads give EOF and writes fail as on a closed
      // pipe. Yamux differs, as its streams can still answer after the peer's FIN.
      EXPECT_TRUE((co_await s->Read(hello)).err.IsEOF());
      EXPECT_TRUE((co_await s->Write(std::string_view("late"))).err.Is(net::ErrClosedPipe()));
    }
  }());
}

TEST(SmuxSessionDeadlines, PassedDeadlinesEndWaitingOperations) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = ServerWithRawClient(ex, 2);
    co_await peer.raw->Write(Hex("02 00 0000 03000000"));
    auto s = *co_await peer.session->Accept();
    std::array<std::byte, 4> buf;
    // The deadline has passed before the read starts, and no data is waiting, so the read must
    // time out instead of blocking.
    s->SetReadDeadline(Deadline::At(GetClock().Monotonic() - std::chrono::seconds(1)));
    EXPECT_TRUE((co_await s->Read(buf)).err.IsTimeout());
    s->SetReadDeadline(net::kNoDeadline);
    // Once the deadline is lifted the stream works again: a timeout ends the operation, not the
    // stream. The read returns the single byte that came instead of waiting to fill all four.
    co_await peer.raw->Write(Hex("02 02 0100 03000000 7a"));
    EXPECT_EQ((co_await s->Read(buf)).n, 1u);
  }());
}

// Keep-alive as the tunnel uses it: a NOP every interval, and the session ends once a whole
// timeout passed without any frame from the peer.
TEST(SmuxSessionKeepAlive, SendsNopsAndEndsASilentSession) {
  // Declared before `run`, so the manual clock is destroyed after it and stays in place for as
  // long as coroutines can run.
  ScopedManualClock clock;
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = WithRawPeer(ex, Smux(1), true, {.keep_alive = true});
    std::vector<std::byte> nop(8);
    auto read_nop = [&]() -> Task<void> { co_await net::ReadFull(*peer.raw, nop); };
    // The read waits while the clock is moved on, and `&&` completes once both are done. No real
    // time of that length passes.
    co_await (read_nop() && ferrox::testing::AdvanceLater(*clock, std::chrono::seconds(10)));
    EXPECT_EQ(nop, Hex("01 03 0000 00000000"));
    co_await peer.raw->Write(Hex("01 03 0000 00000000"));  // the peer is heard from
    co_await (read_nop() && ferrox::testing::AdvanceLater(*clock, std::chrono::seconds(20)));
    EXPECT_FALSE(peer.session->IsClosed());
    // Silent from now on: the next full timeout ends the session.
    auto drain = [&]() -> Task<void> {
      while (!peer.session->IsClosed()) co_await net::ReadFull(*peer.raw, nop);
    };
    // Steps of 10 s, at most 30 s in all, let the session act between them; the loop stops as soon
    // as the session has ended.
    auto advance = [&]() -> Task<void> {
      for (int i = 0; i < 3 && !peer.session->IsClosed(); ++i) co_await ferrox::testing::AdvanceLater(*clock, std::chrono::seconds(10));
    };
    // `drain` takes the NOPs still being sent while `advance` moves the clock, so the raw end goes
    // on reading but never writes, which is the silence being tested.
    co_await (drain() && advance());
    EXPECT_TRUE(peer.session->IsClosed());
    EXPECT_TRUE(peer.session->Err().IsTimeout()) << peer.session->Err().Message();
    EXPECT_EQ(peer.session->Err().Message(), "multiplex session: keep-alive timeout");
  }());
}

}  // namespace
}  // namespace ferrox::transport::mux::smux_test
