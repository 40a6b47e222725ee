// The h2mux codec against the frames the reference HTTP/2 library's client sends, and its own
// frames read back.
#include "transport/mux/h2mux.hpp"
#include "transport/mux/mux_support.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;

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
  EXPECT_EQ(frames[0].kind, FrameKind::kPing);  // answered with a SETTINGS acknowledgement
  EXPECT_EQ(frames[0].value, H2MuxCodec::kSettingsProbe);
  EXPECT_EQ(frames[1].kind, FrameKind::kNop);
  EXPECT_EQ(frames[2].flags, kFlagSyn);
  EXPECT_EQ(frames[2].id, 1u);
  EXPECT_EQ(payloads[3], "hello");
  EXPECT_EQ(frames[4].kind, FrameKind::kNop);
  EXPECT_EQ(frames[5].flags, kFlagFin);
  std::vector<std::byte> ack;
  server.EncodePingAck(H2MuxCodec::kSettingsProbe, ack);
  EXPECT_EQ(ack, Hex("000000 04 01 00000000"));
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
           "004001 00 00 00000001",          // larger than the frame size both ends keep to
           "000000 00 00 00000000",          // data on the connection
           "000003 04 00 00000000 000000",   // a settings frame of no whole entries
           "000004 05 04 00000001 00000002",  // server push
           "000001 00 08 00000001 05",        // padding longer than the frame
       }) {
    EXPECT_EQ(server.Decode(Hex(bad)).status, DecodeResult::kError) << bad;
  }
}

}  // namespace
}  // namespace ferrox::transport::mux
