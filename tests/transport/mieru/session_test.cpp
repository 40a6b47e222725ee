// The mieru session layer short of sockets: the underlay codec reading the computed client
// segments and answering a close, segment directions, the traffic-pattern texts (decoded, and
// each refusal with its text), and the request, reply and datagram framing inside a session.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "base/clock.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/hex_bytes.hpp"
#include "common/net/wrapper_conn.hpp"
#include "transport/mieru/codec.hpp"
#include "transport/mieru/pattern.hpp"
#include "transport/mieru/request.hpp"

namespace ferrox::transport::mieru::session_test {
namespace {

using test::HexBytes;
using test::HexText;
using ferrox::testing::CoRunner;

constexpr int64_t kNowMs = 1700000000LL * 1000;

Key AliceKey() { return KeyFor(HashedPassword("alice", "wonderland"), SlotOf(kNowMs)); }

std::string Text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The client's first two segments of the computed vectors: an open carrying a CONNECT request,
// then "hello" with prefix and suffix padding.
const std::string_view kClientSegments =
    "000102030405060708090a0b0c0d0e0f101112134e3b9a70"
    "7fabb68d1c650bc4d91834338ee2b7be22c32a9e32d93d66782943cba4ff625fc831ff24283c728d3f3bb32a3106f09c"
    "976ae7408c377946a0261c63d08961421e0b024b982006147fda7c850205d0701e74cc"
    "50414444494e4721"
    "2f1e209daea4d8340adfa5c9b95a0818fc031cc58d7a556ff681fc8ff2b2b04cfe0888cb22cffd559a7db24cb9967baf"
    "616263"
    "63ba948559c13577e58ce9e62208f656fb46be191c"
    "0102";

TEST(MieruUnderlayCodec, ServerReadsTheClientVectorsAndAnswersAClose) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  const UnderlayCodec server(false, AliceKey(), "alice", Shaping{});
  const auto wire = HexBytes(kClientSegments);

  auto open = server.Decode(wire);
  ASSERT_EQ(open.status, mux::DecodeResult::kFrame) << open.err.Message();
  EXPECT_EQ(open.consumed, 115u);
  EXPECT_EQ(open.frame.flags, mux::kFlagSyn);
  EXPECT_EQ(open.frame.id, 0x01020304u);
  EXPECT_EQ(HexText(open.frame.payload), "050100030c646573742e696e76616c696401bb");
  auto data = server.Decode(std::span(wire).subspan(open.consumed));
  ASSERT_EQ(data.status, mux::DecodeResult::kFrame) << data.err.Message();
  EXPECT_EQ(data.frame.flags, 0);
  EXPECT_EQ(Text(data.frame.payload), "hello");

  // The client asks to close: the server's own close of that session is the response, and the
  // client's codec reads it as the session's end.
  const UnderlayCodec client(true, AliceKey(), "alice", Shaping{});
  std::vector<std::byte> to_server;
  client.EncodeOpen(7, to_server);
  client.EncodeData(7, HexBytes("0102"), to_server);
  client.EncodeFin(7, to_server);
  const UnderlayCodec server2(false, AliceKey(), "alice", Shaping{});
  std::vector<uint8_t> flags;
  for (size_t off = 0; off < to_server.size();) {
    auto r = server2.Decode(std::span(to_server).subspan(off));
    ASSERT_EQ(r.status, mux::DecodeResult::kFrame) << r.err.Message();
    flags.push_back(r.frame.flags);
    off += r.consumed;
  }
  EXPECT_EQ(flags, (std::vector<uint8_t>{mux::kFlagSyn, 0, mux::kFlagFin}));
  std::vector<std::byte> to_client;
  server2.EncodeAccept(7, to_client);
  server2.EncodeFin(7, to_client);
  StreamOpener raw({AliceKey()});
  std::vector<uint8_t> types;
  for (size_t off = 0; off < to_client.size();) {
    auto step = raw.Decode(std::span(to_client).subspan(off));
    ASSERT_EQ(step.status, StreamOpener::Step::kSegment) << step.err.Message();
    types.push_back(step.segment.meta.type);
    off += step.consumed;
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{kOpenSessionResponse, kCloseSessionResponse}));
}

TEST(MieruUnderlayCodec, SegmentsOfTheWrongDirectionOrSessionZero) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  auto one = [](uint8_t type, uint32_t id) {
    std::vector<std::byte> wire;
    StreamSealer(AliceKey(), Nonce{}).Append(Metadata{.type = type, .timestamp = CurrentMinute(), .session_id = id},
                                             {}, {}, {}, wire);
    return wire;
  };
  struct Case {
    bool client;
    uint8_t type;
    uint32_t id;
    mux::DecodeResult::Status status;
    uint8_t flags;
  } cases[] = {
      {false, kOpenSessionRequest, 5, mux::DecodeResult::kFrame, mux::kFlagSyn},
      {false, kOpenSessionRequest, 0, mux::DecodeResult::kError, 0},
      {false, kDataServerToClient, 5, mux::DecodeResult::kFrame, mux::kFlagRst},
      {true, kOpenSessionRequest, 5, mux::DecodeResult::kFrame, mux::kFlagRst},
      {true, kOpenSessionResponse, 5, mux::DecodeResult::kFrame, mux::kFlagAck},
      {true, kCloseSessionRequest, 5, mux::DecodeResult::kFrame, mux::kFlagFin},
  };
  for (const auto& c : cases) {
    const UnderlayCodec codec(c.client, AliceKey(), "alice", Shaping{});
    auto r = codec.Decode(one(c.type, c.id));
    EXPECT_EQ(r.status, c.status) << int(c.type) << " " << c.client;
    if (r.status == mux::DecodeResult::kFrame) {
      EXPECT_EQ(r.frame.flags, c.flags) << int(c.type);
    }
  }
}

// A pattern with low entropy (mode 1, rotate right 7) and TCP fragments without pauses.
constexpr std::string_view kShapedPattern = "GgIIATIECAEQBw==";

// Low-entropy data on the wire: the client sends type 10 with the pattern's mode and rotation
// and a fresh mask; the server answers in type 11 only on a session whose client did so.
TEST(MieruUnderlayCodec, LowEntropyDataOnTheWire) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  const Shaping shaping = Shaping::From(*ParseTrafficPattern(kShapedPattern));
  const UnderlayCodec client(true, AliceKey(), "alice", shaping);
  const UnderlayCodec server(false, AliceKey(), "alice", shaping);
  const std::string hello(3000, 'h');
  std::vector<std::byte> up;
  client.EncodeOpen(5, up);
  client.EncodeData(5, std::as_bytes(std::span(hello)), up);
  StreamOpener raw_up({AliceKey()});
  auto open = raw_up.Decode(up);
  ASSERT_EQ(open.status, StreamOpener::Step::kSegment);
  auto data = raw_up.Decode(std::span(up).subspan(open.consumed));
  ASSERT_EQ(data.status, StreamOpener::Step::kSegment) << data.err.Message();
  EXPECT_EQ(data.segment.meta.type, kDataClientToServerLowEntropy);
  EXPECT_EQ(data.segment.meta.low_entropy_mode, 1);
  EXPECT_EQ(data.segment.meta.rotation, 7);
  EXPECT_EQ(std::popcount(data.segment.meta.half_mask), 16);
  EXPECT_EQ(data.segment.meta.payload_len, 3000 / 4 * 8);
  EXPECT_EQ(Text(data.segment.payload), hello);

  // Before the client's low-entropy data the server sends plain data; after it, low entropy.
  std::vector<std::byte> down;
  server.EncodeData(9, HexBytes("0102"), down);
  for (size_t off = 0; off < up.size();) {
    auto r = server.Decode(std::span(up).subspan(off));
    ASSERT_EQ(r.status, mux::DecodeResult::kFrame) << r.err.Message();
    off += r.consumed;
  }
  server.EncodeData(5, HexBytes("0304"), down);
  StreamOpener raw_down({AliceKey()});
  std::vector<uint8_t> types;
  for (size_t off = 0; off < down.size();) {
    auto step = raw_down.Decode(std::span(down).subspan(off));
    ASSERT_EQ(step.status, StreamOpener::Step::kSegment) << step.err.Message();
    types.push_back(step.segment.meta.type);
    off += step.consumed;
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{kDataServerToClient, kDataServerToClientLowEntropy}));
}

// Records the size of every write that reaches it.
class WriteSizes final : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    sizes.push_back(data.size());
    return Inner()->Write(data);
  }
  std::vector<size_t> sizes;
};

// With TCP fragments the open and the close leave in pieces of the sizes the pattern allows,
// data segments whole, and the bytes are the same.
TEST(MieruUnderlayCodec, SessionSegmentsWrittenInPieces) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  const Shaping shaping = Shaping::From(*ParseTrafficPattern(kShapedPattern));
  ASSERT_EQ(shaping.tcp_fragment_sleep_ms, 0);
  const UnderlayCodec client(true, AliceKey(), "alice", shaping);
  ASSERT_TRUE(client.session_places());
  std::vector<std::byte> wire;
  std::vector<size_t> lengths;
  auto encode = [&](auto&& fn) {
    const size_t before = wire.size();
    fn();
    lengths.push_back(wire.size() - before);
  };
  encode([&] { client.EncodeOpen(5, wire); });
  encode([&] { client.EncodeData(5, HexBytes(std::string(4000, 'a')), wire); });
  encode([&] { client.EncodeFin(5, wire); });

  CoRunner run;
  auto sink = std::make_shared<ferrox::testing::BytesConn>(run.executor(), "");
  auto sizes = std::make_shared<WriteSizes>(sink);
  auto conn = NewFragmentingConn(sizes, client.session_places(), 0);
  // The core may hand over several segments in one write, or one in several.
  const size_t cut = lengths[0] + 10;
  EXPECT_FALSE(run.Run(conn->Write(std::span(wire).first(cut))).err);
  EXPECT_FALSE(run.Run(conn->Write(std::span(wire).subspan(cut))).err);
  EXPECT_EQ(HexText(std::as_bytes(std::span(sink->Written()))), HexText(wire));

  // Split the recorded writes back into the three segments.
  size_t w = 0;
  for (size_t seg = 0; seg < 3; ++seg) {
    const size_t len = lengths[seg];
    const size_t low = static_cast<size_t>(std::sqrt(static_cast<double>(len))) + 1;
    const size_t high = std::max(low, len / 2);
    std::vector<size_t> pieces;
    size_t got = 0;
    while (got < len) {
      ASSERT_LT(w, sizes->sizes.size());
      pieces.push_back(sizes->sizes[w]);
      got += sizes->sizes[w++];
    }
    EXPECT_EQ(got, len) << seg;
    if (seg == 1) {
      // Whole, but for where the caller cut its writes.
      EXPECT_EQ(pieces, (std::vector<size_t>{10, len - 10}));
      continue;
    }
    EXPECT_GE(pieces.size(), 2u) << seg;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_GE(pieces[i], low) << seg;
      EXPECT_LE(pieces[i], high) << seg;
    }
  }
}

TEST(MieruTrafficPattern, TextsDecodeOrAreRefused) {
  auto full = ParseTrafficPattern("EAAaBAgBEAoiCAgBEAEYBiAIKgUIQBCAATIECAEQBw==");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->unlock_all, false);  // present, and false
  EXPECT_FALSE(full->seed);
  EXPECT_EQ(full->tcp_fragment->max_sleep_ms, 10);
  EXPECT_EQ(full->nonce->type, kNoncePrintable);
  EXPECT_EQ(full->nonce->min_len, 6);
  EXPECT_EQ(full->nonce->max_len, 8);
  EXPECT_EQ(full->padding->max_middle, 64);
  EXPECT_EQ(full->padding->max_end, 128);
  EXPECT_EQ(full->low_entropy->mode, 1);
  EXPECT_EQ(full->low_entropy->rotation, 7);

  auto fixed = ParseTrafficPattern("CCoQARoECAEQCiIYCAMQASoIMDAwMTAyMDMqCDA0MDUwNjA3");
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(fixed->seed, 42);
  EXPECT_EQ(fixed->nonce->type, kNonceFixed);
  EXPECT_EQ(fixed->nonce->custom_hex, (std::vector<std::string>{"00010203", "04050607"}));
  const Shaping shaping = Shaping::From(*fixed);
  const Nonce n = shaping.NewNonce("alice");
  const auto head = HexText(std::span(n).first(4));
  EXPECT_TRUE(head == "00010203" || head == "04050607") << head;
  EXPECT_TRUE(HintMatches("alice", n));

  // An unknown field (number 9, varint) is skipped.
  EXPECT_TRUE(ParseTrafficPattern("SAE="));

  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"EAAaBAgBEAo", "failed to decode traffic pattern \"EAAaBAgBEAo\": bad base64 at byte 11"},
      {"CIA=", "failed to decode traffic pattern \"CIA=\": truncated varint"},
      {"Dg==", "failed to decode traffic pattern \"Dg==\": invalid wire type 6"},
      {"GgQIAQ==", "failed to decode traffic pattern \"GgQIAQ==\": length runs past the end"},
      {"GgMQ5QA=", "invalid traffic pattern \"GgMQ5QA=\": TCP fragment max sleep must be between 0 and 100 ms"},
      {"IgQYCCAG", "invalid traffic pattern \"IgQYCCAG\": nonce min length is larger than max length"},
      {"IgQqAnp6", "invalid traffic pattern \"IgQqAnp6\": custom nonce \"zz\" is not hex"},
      {"KgMIgAI=", "invalid traffic pattern \"KgMIgAI=\": padding length must be between 0 and 255"},
      {"MgIIBQ==", "invalid traffic pattern \"MgIIBQ==\": unknown low entropy mode 5"},
      {"MgIQEQ==", "invalid traffic pattern \"MgIQEQ==\": unknown low entropy mask rotation 17"},
  };
  for (const auto& c : refused) {
    auto p = ParseTrafficPattern(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

TEST(MieruSessionStream, RequestReplyAndDatagramFraming) {
  const auto target = socks5::ParseAddr("8.8.8.8:53");
  EXPECT_EQ(HexText(EncodeRequest(socks5::kCmdUDPAssociate, target)), "05030001080808080035");
  EXPECT_EQ(HexText(SuccessReply()), "05000001000000000000");

  CoRunner run;
  auto reply = [&](std::string_view hex) {
    auto conn = std::make_shared<ferrox::testing::BytesConn>(run.executor(), Text(HexBytes(hex)));
    return run.Run(ReadReply(*conn));
  };
  EXPECT_FALSE(reply("05000001000000000000"));
  // A standalone server may report a real bound address of another type.
  EXPECT_FALSE(reply("0500000400000000000000000000000000000001 1f90"));
  EXPECT_EQ(reply("05050001000000000000").Message(), "server returned socks5 error code 5");

  const std::string_view frame = "00000c000000010808080800351234ff";
  auto out = std::make_shared<ferrox::testing::BytesConn>(run.executor(), "");
  auto writer = std::make_shared<PacketConn>(out);
  const auto to = common::net::Addr::Udp({common::net::IPAddr::V4(8, 8, 8, 8), 53});
  IoResult w = run.Run(writer->WriteTo(HexBytes("1234"), to));
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, 2u);
  EXPECT_EQ(HexText(std::as_bytes(std::span(out->Written()))), frame);

  // Read back, then a frame whose end marker is wrong, which ends the association.
  auto in = std::make_shared<ferrox::testing::BytesConn>(
      run.executor(), Text(HexBytes(std::string(frame) + "000009000000030161000135ab00")));
  auto reader = std::make_shared<PacketConn>(in);
  std::vector<std::byte> buf(64);
  auto r = run.Run(reader->ReadFrom(buf));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(HexText(std::span(buf).first(r.n)), "1234");
  EXPECT_EQ(r.from.String(), "8.8.8.8:53");
  r = run.Run(reader->ReadFrom(buf));
  EXPECT_EQ(r.err.Message(), "mieru: bad datagram frame marker");
}

}  // namespace
}  // namespace ferrox::transport::mieru::session_test
