// The h2mux codec against the frames the reference HTTP/2 library's client sends, and its own
// frames read back.
#include <cstring>

#include "transport/mux/h2mux.hpp"
#include "transport/mux/mux_support.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using ferrox::testing::CoRunner;

TEST(H2MuxCodec, ServerReadsTheReferenceClientFlight) {
  // After the preface: SETTINGS, WINDOW_UPDATE, HEADERS (with Huffman literals), DATA, SETTINGS
  // ACK, and the empty DATA that ends the stream.
  const auto flight = Hex(
      "000018 04 00 00000000 0002 00000000 0004 00400000 0005 00008000 0006 00a00000"
      "000004 08 00 00000000 40000000"
      "000025 01 04 00000001 4186a0e41d139d09 4307434f4e4e454354 50839bd9ab 7a8dc475a74a6b589418b525812e0f"
      "000005 00 00 00000001 68656c6c6f"
      "000000 04 01 00000000"
      "000000 00 01 00000001");
  const H2MuxCodec server(false);
  std::span<const std::byte> in(flight);
  std::vector<Frame> frames;
  std::vector<std::string> payloads;
  while (!in.empty()) {
    auto r = server.Decode(in);
    ASSERT_EQ(r.status, DecodeResult::kFrame) << r.err.Message();
    frames.push_back(r.frame);
    payloads.emplace_back(reinterpret_cast<const char*>(r.frame.payload.data()), r.frame.payload.size());
    in = in.subspan(r.consumed);
  }
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].kind, FrameKind::kSettings);  // its window and frame size are taken up
  EXPECT_EQ(frames[0].window_form, WindowForm::kAbsolute);
  EXPECT_EQ(frames[0].window, 4194304u);
  EXPECT_EQ(server.MaxFrame(), 32768u);
  EXPECT_EQ(frames[1].kind, FrameKind::kNop);
  EXPECT_EQ(frames[2].flags, kFlagSyn);
  EXPECT_EQ(frames[2].id, 1u);
  EXPECT_EQ(payloads[3], "hello");
  EXPECT_EQ(frames[4].kind, FrameKind::kNop);
  EXPECT_EQ(frames[5].flags, kFlagFin);
  std::vector<std::byte> ack;
  server.EncodeSettingsAck(ack);
  EXPECT_EQ(ack, Hex("000000 04 01 00000000"));
  // A PING's acknowledgement carries all 8 opaque bytes back.
  auto ping = server.Decode(Hex("000008 06 00 00000000 0102030405060708"));
  ASSERT_EQ(ping.frame.kind, FrameKind::kPing);
  ack.clear();
  server.EncodePingAck(ping.frame.value, ack);
  EXPECT_EQ(ack, Hex("000008 06 01 00000000 0102030405060708"));
}

TEST(H2MuxCodec, ConnectionStartAdvertisesTheStreamWindowAndFrameSize) {
  std::vector<std::byte> client, server;
  H2MuxCodec::AppendConnectionStart(true, client);
  H2MuxCodec::AppendConnectionStart(false, server);
  const auto settings = Hex("0004 00100000 0005 00008000");
  const auto window = Hex("000004 08 00 00000000 7fff0000");
  auto expect = std::vector<std::byte>(kH2Preface.size());
  std::memcpy(expect.data(), kH2Preface.data(), kH2Preface.size());
  for (const auto& part : {Hex("000012 04 00 00000000 0002 00000000"), settings, window}) {
    expect.insert(expect.end(), part.begin(), part.end());
  }
  EXPECT_EQ(client, expect);
  expect = Hex("00000c 04 00 00000000");
  for (const auto& part : {settings, window}) expect.insert(expect.end(), part.begin(), part.end());
  EXPECT_EQ(server, expect);
  // A frame as large as advertised is read.
  auto data = Hex("008000 00 00 00000001");
  data.resize(data.size() + 32768);
  const auto r = H2MuxCodec(false).Decode(data);
  ASSERT_EQ(r.status, DecodeResult::kFrame) << r.err.Message();
  EXPECT_EQ(r.frame.payload.size(), 32768u);
}

TEST(H2MuxCodec, OwnFramesReadBackAndBadOnesEndTheSession) {
  const H2MuxCodec client(true), server(false);
  std::vector<std::byte> out;
  client.EncodeOpen(3, out);
  auto open = server.Decode(out);
  ASSERT_EQ(open.status, DecodeResult::kFrame);
  EXPECT_EQ(open.frame.flags, kFlagSyn);
  EXPECT_EQ(open.frame.id, 3u);
  out.clear();
  server.EncodeAccept(3, out);
  EXPECT_EQ(out, Hex("000001 01 04 00000003 88"));  // :status 200
  EXPECT_EQ(client.Decode(out).frame.flags, kFlagAck);
  out.clear();
  server.EncodeReset(3, out);
  EXPECT_EQ(client.Decode(out).frame.flags, kFlagRst);
  for (const char* bad : {
           "008001 00 00 00000001",          // larger than the frame size both ends advertise
           "000000 00 00 00000000",          // data on the connection
           "000003 04 00 00000000 000000",   // a settings frame of no whole entries
           "000004 05 04 00000001 00000002",  // server push
           "000001 00 08 00000001 05",        // padding longer than the frame
           "000006 04 00 00000000 0005 00001000",  // a frame size below the protocol's minimum
           "000006 04 00 00000000 0004 80000000",  // a window beyond 2^31-1
           "000006 04 01 00000000 0005 00004000",  // an acknowledgement with entries
       }) {
    EXPECT_EQ(server.Decode(Hex(bad)).status, DecodeResult::kError) << bad;
  }
}

// A client session whose server lowers the initial stream window and raises the frame size: a
// stream stops at the lowered window until the server grants more, and frames may grow.
TEST(H2MuxSession, HonoursThePeersSettings) {
  CoRunner run;
  run.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto peer = WithRawPeer(ex, std::make_unique<H2MuxCodec>(true), true);
    co_await peer.raw->Write(Hex("00000c 04 00 00000000 0004 000003e8 0005 00008000"   // window 1000, frames 32768
                                 "000008 06 00 00000000 a1b2c3d4e5f60718"));
    // The settings arrive before the stream opens: the acknowledgements come first.
    std::vector<std::byte> wire;
    std::array<std::byte, 4096> buf;
    const auto acks = Hex("000000 04 01 00000000 000008 06 01 00000000 a1b2c3d4e5f60718");
    while (wire.size() < acks.size()) {
      auto r = co_await peer.raw->Read(buf);
      if (r.err) co_return;
      wire.insert(wire.end(), buf.begin(), buf.begin() + r.n);
    }
    EXPECT_EQ(std::vector(wire.begin(), wire.begin() + acks.size()), acks);
    wire.erase(wire.begin(), wire.begin() + acks.size());

    auto opened = co_await peer.session->Open();
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    StreamPtr s = *opened;
    const auto payload = RandomPayload(60000, 5);
    ferrox::testing::Spawn(ex, [s, &payload]() -> Task<void> { co_await s->Write(payload); });
    // Reads frames; DATA before the grant must stop at 1000 bytes.
    size_t data = 0, largest = 0;
    bool granted = false;
    while (data < payload.size()) {
      while (wire.size() >= 9) {
        const size_t len = size_t(wire[0]) << 16 | size_t(wire[1]) << 8 | size_t(wire[2]);
        if (wire.size() < 9 + len) break;
        if (wire[3] == std::byte{0}) {
          data += len;
          largest = std::max(largest, len);
        }
        wire.erase(wire.begin(), wire.begin() + 9 + static_cast<ptrdiff_t>(len));
      }
      if (!granted && data >= 1000) {
        EXPECT_EQ(data, 1000u);
        granted = true;
        co_await peer.raw->Write(Hex("000004 08 00 00000001 00010000"));  // +65536
      }
      if (data >= payload.size()) break;
      auto r = co_await peer.raw->Read(buf);
      if (r.err) break;
      wire.insert(wire.end(), buf.begin(), buf.begin() + r.n);
    }
    EXPECT_EQ(data, payload.size());
    EXPECT_GT(largest, 16384u);
    s->Close();
  }());
}

// Windows that open while the session's outgoing buffer is full. The server allows one byte per
// stream and grants each DATA frame back as soon as it reads it, so every frame closes its
// stream's window and the grant races with the writer going to park; the one-byte send buffer is
// full whenever any frame waits. A writer that saw its window closed, then found it open but no
// room when it parked, used to wait for room without asking to be told of it, and hung.
TEST(H2MuxSession, WindowOpeningWhileTheSendBufferIsFullWakesTheWriter) {
  CoRunner run(4);
  run.Run([]() -> Task<void> {
    constexpr size_t kWriters = 8, kBytes = 1000;
    auto ex = co_await asio::this_coro::executor;
    auto peer = WithRawPeer(ex, std::make_unique<H2MuxCodec>(true), true, SessionOptions{.send_buffer = 1});
    co_await peer.raw->Write(Hex("000006 04 00 00000000 0004 00000001"));  // initial stream window 1
    const auto ack = Hex("000000 04 01 00000000");
    std::vector<std::byte> wire;
    std::array<std::byte, 4096> buf;
    while (wire.size() < ack.size()) {  // the settings apply before any stream opens
      auto r = co_await peer.raw->Read(buf);
      if (r.err) co_return;
      wire.insert(wire.end(), buf.begin(), buf.begin() + r.n);
    }
    EXPECT_EQ(std::vector(wire.begin(), wire.begin() + ack.size()), ack);
    wire.erase(wire.begin(), wire.begin() + ack.size());

    auto received = std::make_shared<std::atomic<uint64_t>>(0);
    ferrox::testing::Spawn(ex, [raw = peer.raw, received, wire]() mutable -> Task<void> {
      const H2MuxCodec server(false);
      std::array<std::byte, 4096> in;
      for (;;) {
        std::vector<std::byte> grants;
        std::span<const std::byte> rest(wire);
        for (DecodeResult r; (r = server.Decode(rest)).status == DecodeResult::kFrame; rest = rest.subspan(r.consumed)) {
          if (r.frame.kind != FrameKind::kStream || r.frame.payload.empty()) continue;
          *received += r.frame.payload.size();
          const uint32_t n = static_cast<uint32_t>(r.frame.payload.size());
          auto update = Hex("000004 08 00");
          for (uint32_t v : {r.frame.id, n}) {
            for (int i = 3; i >= 0; --i) update.push_back(static_cast<std::byte>(v >> (8 * i)));
          }
          grants.insert(grants.end(), update.begin(), update.end());
        }
        wire.erase(wire.begin(), wire.begin() + (wire.size() - rest.size()));
        if (!grants.empty() && (co_await raw->Write(grants)).err) co_return;
        auto r = co_await raw->Read(in);
        if (r.err) co_return;
        wire.insert(wire.end(), in.begin(), in.begin() + r.n);
      }
    });

    auto finished = std::make_shared<std::atomic<size_t>>(0);
    for (size_t i = 0; i < kWriters; ++i) {
      auto opened = co_await peer.session->Open();
      EXPECT_TRUE(opened) << opened.error().Message();
      if (!opened) co_return;
      ferrox::testing::Spawn(ex, [s = *opened, finished, i]() -> Task<void> {
        auto w = co_await s->Write(RandomPayload(kBytes, static_cast<uint32_t>(i)));
        EXPECT_FALSE(w.err) << w.err.Message();
        ++*finished;
      });
    }
    // A writer finishes once its last frame is queued, before the peer has it: wait for both.
    const bool done = co_await UntilDoneOrStalled(
        [&] { return *finished == kWriters && received->load() == kWriters * kBytes; }, [&] { return received->load(); });
    EXPECT_TRUE(done) << *finished << " of " << kWriters << " writers finished; the server received " << received->load()
                      << " of " << kWriters * kBytes << " bytes, then nothing for 30 s";
    EXPECT_EQ(received->load(), kWriters * kBytes);
  }(), std::chrono::seconds(300));
}

}  // namespace
}  // namespace ferrox::transport::mux
