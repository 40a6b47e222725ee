/*
 * Translates between smux wire bytes and the session's Frame values. Decode judges the front of
 * the buffered bytes and answers with a frame, the size it needs, or a failure. The Encode methods
 * append whole frames to the caller's buffer, while PutDataHeader writes just the header in front
 * of a payload already in place. The methods are const: what a version 2 receiver has read and
 * granted lives in the RecvWindow that MaybeGrant gets and updates.
 */
#include "transport/mux/smux.hpp"

#include <boost/endian/conversion.hpp>

namespace ferrox::transport::mux {
namespace {

enum SmuxCmd : uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };
constexpr size_t kUpdSize = 8;

const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }


}  // namespace

// The caller skips `consumed` bytes after a frame; `need` counts from the start of `in`, header
// included. A payload is a view into `in`, so it is valid only as long as those bytes stay put.
DecodeResult SmuxCodec::Decode(std::span<const std::byte> in) const {
  if (in.size() < kSmuxHeaderSize) return {DecodeResult::kNeedMore, 0, kSmuxHeaderSize, {}};
  const auto version = static_cast<uint8_t>(in[0]);
  const auto cmd = static_cast<uint8_t>(in[1]);
  const uint16_t length = boost::endian::load_little_u16(U(&in[2]));
  const uint32_t id = boost::endian::load_little_u32(U(&in[4]));
  if (version != o_.version) return DecodeFailure(fmt::format("smux: frame of version {} in a version {} session", version, o_.version));
  // Version 1 has no UPD; a length on a command that carries none would desynchronise a peer that
  // skips no bytes for it, so neither is tolerated.
  if (cmd > kUpd || (cmd == kUpd && o_.version == 1)) return DecodeFailure(fmt::format("smux: unknown command {}", cmd));
  if ((cmd == kSyn || cmd == kFin || cmd == kNop) && length != 0) {
    return DecodeFailure(fmt::format("smux: command {} with a payload of {} bytes", cmd, length));
  }
  if (cmd == kUpd && length != kUpdSize) return DecodeFailure(fmt::format("smux: window update of {} bytes", length));
  // A length of 100 makes 108: with 50 bytes buffered the answer is kNeedMore with a need of 108.
  const size_t whole = kSmuxHeaderSize + length;
  if (in.size() < whole) return {DecodeResult::kNeedMore, 0, whole, {}};

  DecodeResult r{DecodeResult::kFrame, whole, 0, {}};
  Frame& f = r.frame;
  f.id = id;
  switch (cmd) {
    case kSyn: f.flags = kFlagSyn; break;
    case kFin: f.flags = kFlagFin; break;
    case kPsh: f.payload = in.subspan(kSmuxHeaderSize, length); break;
    case kNop: f.kind = FrameKind::kNop; break;
    case kUpd: {
      // Both reads stay inside `in`: the length was checked to be 8, so 16 bytes are present.
      const uint32_t consumed = boost::endian::load_little_u32(U(&in[8]));
      const uint32_t window = boost::endian::load_little_u32(U(&in[12]));
      f.window_form = WindowForm::kAbsolute;
      f.window = consumed + window;  // wraps like the counters it is compared with
      break;
    }
  }
  return r;
}

void SmuxCodec::Header(uint8_t cmd, uint16_t length, uint32_t id, std::vector<std::byte>& out) const {
  // An index rather than a pointer, since the resize may move the buffer.
  const size_t at = out.size();
  out.resize(at + kSmuxHeaderSize);
  PutHeader(cmd, length, id, &out[at]);
}

void SmuxCodec::PutHeader(uint8_t cmd, uint16_t length, uint32_t id, std::byte* at) const {
  auto* p = reinterpret_cast<unsigned char*>(at);
  p[0] = o_.version;
  p[1] = cmd;
  boost::endian::store_little_u16(p + 2, length);
  boost::endian::store_little_u32(p + 4, id);
}

void SmuxCodec::EncodeOpen(uint32_t id, std::vector<std::byte>& out) const { Header(kSyn, 0, id, out); }
void SmuxCodec::EncodeFin(uint32_t id, std::vector<std::byte>& out) const { Header(kFin, 0, id, out); }
void SmuxCodec::EncodeKeepAlive(uint64_t, std::vector<std::byte>& out) const { Header(kNop, 0, 0, out); }

void SmuxCodec::EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const {
  // The length field has 16 bits, so `data` may hold at most 65535 bytes; Stream cuts its writes
  // at MaxFrame().
  Header(kPsh, static_cast<uint16_t>(data.size()), id, out);
  out.insert(out.end(), data.begin(), data.end());
}

void SmuxCodec::PutDataHeader(uint32_t id, size_t size, std::byte* at) const {
  PutHeader(kPsh, static_cast<uint16_t>(size), id, at);
}

void SmuxCodec::MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const {
  if (o_.version != 2) return;
  // As the reference receiver: on the first read, then each time half the buffer was consumed.
  if (w.told_once && w.read - w.last_told < o_.stream_buffer / 2) return;
  Header(kUpd, kUpdSize, id, out);
  const size_t at = out.size();
  out.resize(at + kUpdSize);
  auto* p = reinterpret_cast<unsigned char*>(&out[at]);
  boost::endian::store_little_u32(p, w.read);
  boost::endian::store_little_u32(p + 4, o_.stream_buffer);
  w.told_once = true;
  w.last_told = w.read;
  // The grant only moves forward. One of 262144 stays when the new limit is 66536, because bytes
  // the peer sends under the older grant must still pass the check in Stream::Deliver. The signed
  // difference keeps this right when the counters wrap.
  const uint32_t limit = w.read + o_.stream_buffer;
  if (static_cast<int32_t>(limit - w.granted) > 0) w.granted = limit;
}

}  // namespace ferrox::transport::mux
