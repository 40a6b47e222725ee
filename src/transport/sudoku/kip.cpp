/*
 * Turns KIP messages and the two hello payloads into bytes and back, with big-endian integers and
 * fixed field offsets. The message functions handle the six-byte header and leave the type to the
 * caller, so a reader calls ReadKIPMessage, checks the type and then decodes the payload. Encoders
 * and decoders spell out the same offsets separately and must change together. Malformed messages
 * give errors based on ErrKIPProtocol while stream errors pass through, which lets table probing
 * tell too few bytes from wrong ones.
 */
#include "transport/sudoku/kip.hpp"

#include "common/net/read_full.hpp"

namespace ferrox::transport::sudoku {
namespace {

constexpr std::array<uint8_t, 3> kMagic = {'k', 'i', 'p'};

// Writes the low n bytes of `v`, the least significant last: 300 with n = 2 becomes 0x01 0x2C.
// Higher bits are dropped silently, so the caller checks the range.
void PutBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

template <size_t N>
void Take(std::array<uint8_t, N>& out, const uint8_t* p) {
  // Copies exactly N bytes without a length check; the decoders test the payload size first.
  std::copy_n(p, N, out.begin());
}

Error ProtocolError(std::string_view detail) { return Error::WrapText(fmt::format("kip protocol error: {}", detail), ErrKIPProtocol()); }

std::span<std::byte> AsBytes(std::span<uint8_t> s) { return {reinterpret_cast<std::byte*>(s.data()), s.size()}; }

}  // namespace

const Error& ErrKIPProtocol() {
  static const Error err = Error::Sentinel("kip protocol error");
  return err;
}

Task<Error> WriteKIPMessage(common::net::Conn* w, uint8_t type, std::span<const uint8_t> payload) {
  if (w == nullptr) co_return ProtocolError("nil writer");
  // The length field has 16 bits, so 65536 would be sent as 0 and the payload would be read as the
  // next message.
  if (payload.size() > 65535) co_return ProtocolError(fmt::format("payload too large: {}", payload.size()));
  std::array<uint8_t, 6> header{kMagic[0], kMagic[1], kMagic[2], type};
  PutBE(header.data() + 4, payload.size(), 2);
  IoResult r = co_await w->Write(std::as_bytes(std::span(header)));
  if (r.err) co_return r.err;
  if (payload.empty()) co_return Error{};
  r = co_await w->Write(std::as_bytes(payload));
  co_return r.err;
}

Task<Result<KIPMessage>> ReadKIPMessage(common::net::Conn* r) {
  if (r == nullptr) co_return ProtocolError("nil reader");
  std::array<uint8_t, 6> header{};
  IoResult got = co_await common::net::ReadFull(*r, AsBytes(header));
  if (got.err) co_return got.err;
  // Checked before the length is used, so foreign bytes are refused without waiting for a payload
  // they seem to announce.
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin())) co_return ProtocolError("bad magic");
  KIPMessage msg;
  msg.type = header[3];
  msg.payload.resize(GetBE(header.data() + 4, 2));
  if (!msg.payload.empty()) {
    got = co_await common::net::ReadFull(*r, AsBytes(msg.payload));
    if (got.err) co_return got.err;
  }
  co_return msg;
}

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  // The fields start at 0, 8, 16, 32 and 64 and fill 68 bytes; a hint adds four more at offset 68,
  // for 72 in all.
  std::vector<uint8_t> out(has_table_hint ? kClientHelloSize + 4 : kClientHelloSize);
  PutBE(out.data(), static_cast<uint64_t>(timestamp), 8);
  std::copy(user_hash.begin(), user_hash.end(), out.begin() + 8);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 16);
  std::copy(client_pub.begin(), client_pub.end(), out.begin() + 32);
  PutBE(out.data() + 64, features, 4);
  if (has_table_hint) PutBE(out.data() + 68, table_hint, 4);
  return out;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p) {
  if (p.size() < kClientHelloSize) return ProtocolError("client hello too short");
  KIPClientHello h;
  h.timestamp = static_cast<int64_t>(GetBE(p.data(), 8));
  Take(h.user_hash, p.data() + 8);
  Take(h.nonce, p.data() + 16);
  Take(h.client_pub, p.data() + 32);
  h.features = static_cast<uint32_t>(GetBE(p.data() + 64, 4));
  // The length alone signals a hint, so a hint of 0 still counts as one. Payloads of 68 to 71
  // bytes have none, and bytes beyond 72 are ignored.
  if (p.size() >= kClientHelloSize + 4) {
    h.table_hint = static_cast<uint32_t>(GetBE(p.data() + 68, 4));
    h.has_table_hint = true;
  }
  return h;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> out(kServerHelloSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::copy(server_pub.begin(), server_pub.end(), out.begin() + 16);
  PutBE(out.data() + 48, selected_feats, 4);
  return out;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p) {
  // The length must match exactly, unlike the client hello, which may be longer.
  if (p.size() != kServerHelloSize) return ProtocolError(fmt::format("server hello bad len: {}", p.size()));
  KIPServerHello h;
  Take(h.nonce, p.data());
  Take(h.server_pub, p.data() + 16);
  h.selected_feats = static_cast<uint32_t>(GetBE(p.data() + 48, 4));
  return h;
}

}  // namespace ferrox::transport::sudoku
