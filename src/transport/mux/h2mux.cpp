/*
 * Converts between the mux session's frames and HTTP/2 wire frames. Decode examines the front of a
 * byte buffer and answers with a failure, the total size it needs, or one frame plus the bytes it
 * used; the encoders append to the caller's buffer, sharing one nine-byte header writer. The
 * output of AppendConnectionStart has to lead the connection. The only codec state that changes is
 * the peer's frame limit, which Decode stores from SETTINGS and MaxFrame reads.
 */
#include "transport/mux/h2mux.hpp"

#include <boost/endian/conversion.hpp>

namespace ferrox::transport::mux {
namespace {

enum H2FrameType : uint8_t {
  kH2Data = 0, kH2Headers = 1, kH2Priority = 2, kH2RstStream = 3, kH2Settings = 4, kH2PushPromise = 5, kH2Ping = 6, kH2GoAway = 7,
  kH2WindowUpdate = 8, kH2Continuation = 9,
};
// Bit 0x1 means end of stream on DATA and HEADERS but acknowledgement on SETTINGS and PING, so
// flags can only be read together with the frame type.
enum H2FrameFlag : uint8_t { kH2EndStream = 0x1, kH2Ack = 0x1, kH2EndHeaders = 0x4, kH2Padded = 0x8 };
constexpr uint32_t kH2Cancel = 0x8;
constexpr uint16_t kH2EnablePush = 2;
constexpr uint16_t kH2InitialWindowSize = 4;
constexpr uint16_t kH2MaxFrameSize = 5;
constexpr uint32_t kH2MaxWindow = 0x7fffffff;

// Writes exactly kH2HeaderSize bytes at `at`, which must have room for them. The length field has
// 24 bits: 16384 (0x004000) becomes 00 40 00.
void PutH2Header(uint8_t type, uint8_t flags, uint32_t id, size_t length, std::byte* at) {
  auto* p = reinterpret_cast<unsigned char*>(at);
  p[0] = static_cast<unsigned char>(length >> 16);
  p[1] = static_cast<unsigned char>(length >> 8);
  p[2] = static_cast<unsigned char>(length);
  p[3] = type;
  p[4] = flags;
  // The top bit of the stream id is reserved and goes out as 0.
  boost::endian::store_big_u32(p + 5, id & 0x7fffffff);
}
void H2Header(uint8_t type, uint8_t flags, uint32_t id, size_t length, std::vector<std::byte>& out) {
  // An offset rather than a pointer, because resize may move the buffer.
  const size_t at = out.size();
  out.resize(at + kH2HeaderSize);
  PutH2Header(type, flags, id, length, &out[at]);
}
void H2Put32(uint32_t v, std::vector<std::byte>& out) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
void H2WindowUpdate(uint32_t id, uint32_t delta, std::vector<std::byte>& out) {
  H2Header(kH2WindowUpdate, 0, id, 4, out);
  H2Put32(delta, out);
}
// The index must stay below 15: it shares its byte with four zero bits that mark the literal form,
// and 15 would announce continuation bytes.
void H2Literal(uint8_t name_index, std::string_view value, std::vector<std::byte>& out) {
  // Literal header field without indexing, indexed name, plain (not Huffman) value under 127 bytes.
  out.push_back(static_cast<std::byte>(name_index));
  // The top bit is the Huffman flag, left clear here; "CONNECT" gives 07.
  out.push_back(static_cast<std::byte>(value.size()));
  for (char c : value) out.push_back(static_cast<std::byte>(c));
}

}  // namespace

void H2MuxCodec::AppendConnectionStart(bool client, std::vector<std::byte>& out) {
  if (client) {
    for (char c : kH2Preface) out.push_back(static_cast<std::byte>(c));
  }
  // SETTINGS: no server push (the client's word), the window each stream gets and the largest
  // frame read. Frames that arrive before the peer applied them only fall short of both.
  auto setting = [&out](uint16_t id, uint32_t value) {
    out.push_back(static_cast<std::byte>(id >> 8));
    out.push_back(static_cast<std::byte>(id));
    H2Put32(value, out);
  };
  // The length is written before the entries, so it must match the calls below: 6 bytes each,
  // three entries for the client and two for the server.
  H2Header(kH2Settings, 0, 0, client ? 18 : 12, out);
  if (client) setting(kH2EnablePush, 0);
  setting(kH2InitialWindowSize, kH2StreamWindow);
  setting(kH2MaxFrameSize, kH2ReadMaxFrame);
  // Stream 0 starts at 65535, and adding 2147418112 brings it to exactly 2^31-1. A larger
  // increment would overflow the peer's window.
  H2WindowUpdate(0, kH2MaxWindow - kH2DefaultWindow, out);
}

DecodeResult H2MuxCodec::Decode(std::span<const std::byte> in) const {
  if (in.size() < kH2HeaderSize) return {DecodeResult::kNeedMore, 0, kH2HeaderSize, {}};
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t length = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
  const uint8_t type = p[3], flags = p[4];
  const uint32_t id = boost::endian::load_big_u32(p + 5) & 0x7fffffff;
  // Checked before waiting for the payload, so an oversized frame fails on its header alone
  // instead of making the caller buffer it. 32768 passes, 32769 does not.
  if (length > kH2ReadMaxFrame) return DecodeFailure(fmt::format("h2mux: frame of {} bytes", length));
  const size_t whole = kH2HeaderSize + length;
  if (in.size() < whole) return {DecodeResult::kNeedMore, 0, whole, {}};
  // A view into `in`, not a copy: the payload of a returned DATA frame lasts only as long as the
  // caller's buffer.
  const auto payload = in.subspan(kH2HeaderSize, length);

  DecodeResult r{DecodeResult::kFrame, whole, 0, {}};
  Frame& f = r.frame;
  f.id = id;
  const bool on_stream = type == kH2Data || type == kH2Headers || type == kH2RstStream || type == kH2PushPromise ||
                         type == kH2Continuation;
  if (on_stream && id == 0) return DecodeFailure(fmt::format("h2mux: frame type {} on stream 0", type));
  switch (type) {
    case kH2Data: {
      size_t start = 0, end = length;
      if (flags & kH2Padded) {
        // The pad length byte counts towards the frame length, so the padding must be shorter than
        // the frame. With length 10, a pad of 3 leaves bytes 1 to 6 as data, 9 leaves none, and 10
        // is refused.
        if (length < 1 || size_t{std::to_integer<uint8_t>(payload[0])} >= length) return DecodeFailure("h2mux: bad padding");
        start = 1;
        end = length - std::to_integer<uint8_t>(payload[0]);
      }
      f.payload = payload.subspan(start, end - start);
      if (flags & kH2EndStream) f.flags = kFlagFin;
      break;
    }
    case kH2Headers:
      // A request opens a stream at the server; a response accepts it at the client. Later header
      // blocks (trailers) only count for their end of stream.
      f.flags = static_cast<uint8_t>((client_ ? kFlagAck : kFlagSyn) | ((flags & kH2EndStream) ? kFlagFin : 0));
      break;
    case kH2RstStream:
      if (length != 4) return DecodeFailure("h2mux: bad RST_STREAM");
      f.flags = kFlagRst;
      break;
    case kH2Settings:
      if (id != 0 || length % 6 != 0) return DecodeFailure("h2mux: bad SETTINGS");
      if (flags & kH2Ack) {
        if (length != 0) return DecodeFailure("h2mux: bad SETTINGS");
        f.kind = FrameKind::kNop;
        break;
      }
      f.kind = FrameKind::kSettings;
      // Entries are a 2-byte id and a 4-byte value. Unknown ids are skipped, and when an id
      // repeats the last value stands.
      for (size_t at = 0; at < length; at += 6) {
        const uint16_t setting = boost::endian::load_big_u16(p + kH2HeaderSize + at);
        const uint32_t v = boost::endian::load_big_u32(p + kH2HeaderSize + at + 2);
        if (setting == kH2InitialWindowSize) {
          if (v > kH2MaxWindow) return DecodeFailure("h2mux: SETTINGS window beyond 2^31-1");
          f.window_form = WindowForm::kAbsolute;
          f.window = v;
        } else if (setting == kH2MaxFrameSize) {
          if (v < kH2MaxFrame || v > 0xffffff) return DecodeFailure("h2mux: bad SETTINGS frame size");
          // A peer allowing 20000 gets 20000, one allowing 1 MiB is held to 32768. Relaxed order
          // is enough because the number stands alone and publishes no other data.
          peer_max_frame_.store(std::min<size_t>(v, kSendFrameCap), std::memory_order_relaxed);
        }
      }
      break;
    case kH2PushPromise:
      return DecodeFailure("h2mux: server push");
    case kH2Ping:
      if (id != 0 || length != 8) return DecodeFailure("h2mux: bad PING");
      f.kind = (flags & kH2Ack) ? FrameKind::kPingAck : FrameKind::kPing;
      // Kept as a full 64-bit value so that EncodePingAck can return the same eight bytes.
      f.value = boost::endian::load_big_u64(p + kH2HeaderSize);
      break;
    case kH2GoAway:
      if (id != 0 || length < 8) return DecodeFailure("h2mux: bad GOAWAY");
      f.kind = FrameKind::kGoAway;
      // The first four bytes hold the last stream id, which is not reported; the error code
      // follows, and any debug data after it is ignored.
      f.value = boost::endian::load_big_u32(p + kH2HeaderSize + 4);
      break;
    case kH2WindowUpdate: {
      if (length != 4) return DecodeFailure("h2mux: bad WINDOW_UPDATE");
      const uint32_t delta = boost::endian::load_big_u32(p + kH2HeaderSize) & 0x7fffffff;
      if (id == 0) {
        f.kind = FrameKind::kNop;  // the connection window: ours never binds, see MaybeGrant
      } else {
        // A delta adds to the stream's window, whereas the SETTINGS value above is reported as
        // absolute.
        f.window_form = WindowForm::kDelta;
        f.window = delta;
      }
      break;
    }
    default:  // PRIORITY, CONTINUATION of header blocks we do not read, and unknown types
      f.kind = FrameKind::kNop;
      break;
  }
  return r;
}

// The block is built apart because its size goes into the frame header first: 9 bytes for the
// method and 11 for the authority make 20. END_STREAM stays clear, as the request body is still to
// come.
void H2MuxCodec::EncodeOpen(uint32_t id, std::vector<std::byte>& out) const {
  std::vector<std::byte> block;
  H2Literal(2, "CONNECT", block);   // :method
  H2Literal(1, "localhost", block);  // :authority
  H2Header(kH2Headers, kH2EndHeaders, id, block.size(), out);
  out.insert(out.end(), block.begin(), block.end());
}

void H2MuxCodec::EncodeAccept(uint32_t id, std::vector<std::byte>& out) const {
  H2Header(kH2Headers, kH2EndHeaders, id, 1, out);
  out.push_back(std::byte{0x88});  // :status 200, static table entry 8
}

// Does not split: the caller keeps `data` within MaxFrame().
void H2MuxCodec::EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const {
  H2Header(kH2Data, 0, id, data.size(), out);
  out.insert(out.end(), data.begin(), data.end());
}

// Lets a caller put the header straight in front of a payload already in place, without the copy
// EncodeData makes.
void H2MuxCodec::PutDataHeader(uint32_t id, size_t size, std::byte* at) const {
  PutH2Header(kH2Data, 0, id, size, at);
}

// An empty DATA frame closes only this end's direction; the other can go on sending.
void H2MuxCodec::EncodeFin(uint32_t id, std::vector<std::byte>& out) const { H2Header(kH2Data, kH2EndStream, id, 0, out); }

void H2MuxCodec::EncodeReset(uint32_t id, std::vector<std::byte>& out) const {
  H2Header(kH2RstStream, 0, id, 4, out);
  H2Put32(kH2Cancel, out);
}

void H2MuxCodec::EncodeKeepAlive(uint64_t value, std::vector<std::byte>& out) const {
  H2Header(kH2Ping, 0, 0, 8, out);
  H2Put32(static_cast<uint32_t>(value >> 32), out);
  H2Put32(static_cast<uint32_t>(value), out);
}

void H2MuxCodec::EncodePingAck(uint64_t value, std::vector<std::byte>& out) const {
  H2Header(kH2Ping, kH2Ack, 0, 8, out);
  H2Put32(static_cast<uint32_t>(value >> 32), out);
  H2Put32(static_cast<uint32_t>(value), out);
}

void H2MuxCodec::EncodeSettingsAck(std::vector<std::byte>& out) const { H2Header(kH2Settings, kH2Ack, 0, 0, out); }

void H2MuxCodec::EncodeGoAway(uint32_t code, std::vector<std::byte>& out) const {
  H2Header(kH2GoAway, 0, 0, 8, out);
  H2Put32(0, out);
  // Second in the payload, at the offset where Decode reads it.
  H2Put32(code, out);
}

void H2MuxCodec::MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const {
  // What must be added for the peer to be able to send a full window beyond what was read. With a
  // window of 65535, 65535 granted and 40000 read, the delta is 40000.
  const uint32_t delta = w.read + receive_window_ - w.granted;
  // Waits for half a window, so that small reads do not each cost two frames; with 30000 read in
  // the same example nothing is sent, as the threshold is 32767.
  if (delta < receive_window_ / 2) return;
  H2WindowUpdate(id, delta, out);
  // What the streams' readers took also returns to the connection, so it stays as open as it began.
  H2WindowUpdate(0, delta, out);
  // Brings the grant to read plus the full window, so a second call without further reads computes
  // 0 and sends nothing.
  w.granted += delta;
  w.last_told = w.read;
  w.told_once = true;
}

}  // namespace ferrox::transport::mux
