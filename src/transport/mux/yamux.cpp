/*
 * Translates between yamux frames on the wire and the Frame values that the codec interface
 * shares. Decode validates a header, asks for more input until the whole frame is present, then
 * maps type and flags onto a Frame. The encoders append to the caller's buffer through Header,
 * which makes room and lets PutHeader fill in the fields. The codec keeps no state of its own:
 * receive counters live in the RecvWindow that the caller passes to MaybeGrant.
 */
#include "transport/mux/yamux.hpp"

#include <boost/endian/conversion.hpp>

namespace ferrox::transport::mux {
namespace {

enum YamuxType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
constexpr uint16_t kKnownFlags = kFlagSyn | kFlagAck | kFlagFin | kFlagRst;


// Needs 12 writable bytes at `at`. A Data frame of 5 bytes on stream 1 gives 00 00 00 00, 00 00 00
// 01, 00 00 00 05.
void PutHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::byte* at) {
  auto* p = reinterpret_cast<unsigned char*>(at);
  p[0] = 0;
  p[1] = type;
  boost::endian::store_big_u16(p + 2, flags);
  boost::endian::store_big_u32(p + 4, id);
  boost::endian::store_big_u32(p + 8, length);
}

void Header(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::vector<std::byte>& out) {
  // An offset, not a pointer, because the resize may move the storage.
  const size_t at = out.size();
  out.resize(at + kYamuxHeaderSize);
  PutHeader(type, flags, id, length, &out[at]);
}

}  // namespace

// When input is short, the result carries the total size needed, not the missing part: a header
// announcing 100 data bytes asks for 112. A decoded payload is a view into `in`, valid only as
// long as that buffer is.
DecodeResult YamuxCodec::Decode(std::span<const std::byte> in) const {
  if (in.size() < kYamuxHeaderSize) return {DecodeResult::kNeedMore, 0, kYamuxHeaderSize, {}};
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const uint8_t version = p[0], type = p[1];
  const uint16_t flags = boost::endian::load_big_u16(p + 2);
  const uint32_t id = boost::endian::load_big_u32(p + 4);
  const uint32_t length = boost::endian::load_big_u32(p + 8);
  if (version != 0) return DecodeFailure(fmt::format("yamux: unknown version {}", version));
  if (type > kGoAway) return DecodeFailure(fmt::format("yamux: unknown frame type {}", type));
  // More than a window in one frame can never fit the receiver's window.
  if (type == kData && length > kYamuxWindow) return DecodeFailure(fmt::format("yamux: data frame of {} bytes", length));
  // Pings carry SYN on stream 0 legitimately, so the check is limited to Data and WindowUpdate.
  if ((flags & kFlagSyn) && id == 0 && type <= kWindowUpdate) return DecodeFailure("yamux: open of stream 0");
  // Only Data's length counts bytes that follow. Elsewhere the field is a delta, a ping value or a
  // code, and adding it would wait for bytes that never come.
  const size_t whole = kYamuxHeaderSize + (type == kData ? length : 0);
  if (in.size() < whole) return {DecodeResult::kNeedMore, 0, whole, {}};

  DecodeResult r{DecodeResult::kFrame, whole, 0, {}};
  Frame& f = r.frame;
  f.id = id;
  switch (type) {
    case kData:
      f.flags = static_cast<uint8_t>(flags & kKnownFlags);
      f.payload = in.subspan(kYamuxHeaderSize, length);
      break;
    case kWindowUpdate:
      f.flags = static_cast<uint8_t>(flags & kKnownFlags);
      f.window_form = WindowForm::kDelta;
      f.window = length;
      break;
    case kPing:
      // A ping without ACK counts as a request, whether or not SYN is set.
      f.kind = (flags & kFlagAck) ? FrameKind::kPingAck : FrameKind::kPing;
      f.value = length;
      break;
    case kGoAway:
      if (length > kGoAwayInternalError) return DecodeFailure(fmt::format("yamux: unknown go-away code {}", length));
      f.kind = FrameKind::kGoAway;
      f.value = length;
      break;
  }
  return r;
}

// Open, accept, FIN and reset travel as window updates with a delta of 0, so the flag takes effect
// without enlarging the peer's window.
void YamuxCodec::EncodeOpen(uint32_t id, std::vector<std::byte>& out) const { Header(kWindowUpdate, kFlagSyn, id, 0, out); }
void YamuxCodec::EncodeAccept(uint32_t id, std::vector<std::byte>& out) const { Header(kWindowUpdate, kFlagAck, id, 0, out); }
void YamuxCodec::EncodeFin(uint32_t id, std::vector<std::byte>& out) const { Header(kWindowUpdate, kFlagFin, id, 0, out); }
void YamuxCodec::EncodeReset(uint32_t id, std::vector<std::byte>& out) const { Header(kWindowUpdate, kFlagRst, id, 0, out); }
// yamux carries the opaque value in its 32-bit length field.
void YamuxCodec::EncodeKeepAlive(uint64_t value, std::vector<std::byte>& out) const {
  Header(kPing, kFlagSyn, 0, static_cast<uint32_t>(value), out);
}
void YamuxCodec::EncodePingAck(uint64_t value, std::vector<std::byte>& out) const {
  Header(kPing, kFlagAck, 0, static_cast<uint32_t>(value), out);
}
void YamuxCodec::EncodeGoAway(uint32_t code, std::vector<std::byte>& out) const { Header(kGoAway, 0, 0, code, out); }

// `data` must not point into `out`, since Header may reallocate it before the payload is copied.
void YamuxCodec::EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const {
  Header(kData, 0, id, static_cast<uint32_t>(data.size()), out);
  out.insert(out.end(), data.begin(), data.end());
}

void YamuxCodec::PutDataHeader(uint32_t id, size_t size, std::byte* at) const {
  PutHeader(kData, 0, id, static_cast<uint32_t>(size), at);
}

void YamuxCodec::MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const {
  // As the reference: once the application has consumed half a window since the last grant.
  const uint32_t delta = w.read + kYamuxWindow - w.granted;
  // With granted at 262144, a read count of 131071 gives a delta of 131071 and sends nothing; one
  // more byte reaches half a window and the whole delta is granted.
  if (delta < kYamuxWindow / 2) return;
  Header(kWindowUpdate, 0, id, delta, out);
  // Leaves granted at read plus one window, so the next delta counts from here.
  w.granted += delta;
  w.last_told = w.read;
  w.told_once = true;
}

}  // namespace ferrox::transport::mux
