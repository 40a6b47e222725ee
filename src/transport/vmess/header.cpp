/*
 * Converts VMess request and response headers to bytes and back, and protects them in the AEAD or
 * the legacy form. EncodeRequest makes the plain bytes that SealAeadRequest or a
 * LegacyHeaderCipher takes, and on the way in the opened bytes go to DecodeRequest, which relies
 * on RequestSize for the layout. In the AEAD form the length is sealed apart from the header, so a
 * reader opens the length first and then knows how much to read. Each sealed piece has its own key
 * and nonce, derived through Kdf under different salts.
 */
#include "transport/vmess/header.hpp"

#include <cstring>

#include "common/frame/aead.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"

namespace ferrox::transport::vmess {

namespace {

namespace frame = common::frame;
namespace shadowstream = shadowsocks::shadowstream;

const Error& ErrBadHeader() {
  static const Error e = Error::Sentinel("invalid vmess request header");
  return e;
}

void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
std::array<uint8_t, 8> BE64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

std::span<const std::byte> AsBytes(ByteView v) { return std::as_bytes(v); }

// AES-128-GCM with a 12-byte nonce, in place: `buf` holds n bytes and room for the tag.
void GcmSeal(const Bytes16& key, ByteView nonce, std::span<uint8_t> buf, size_t n, ByteView aad) {
  auto aead = frame::NewAesGcm(AsBytes(key));
  (*aead)->Seal(AsBytes(nonce), std::as_writable_bytes(buf), n, AsBytes(aad));
}
// `buf` is the ciphertext with its 16-byte tag. A false result means that the key, nonce, `aad` or
// data do not belong together, and the callers turn it into frame::ErrOpen.
bool GcmOpen(const Bytes16& key, ByteView nonce, std::span<uint8_t> buf, ByteView aad) {
  auto aead = frame::NewAesGcm(AsBytes(key));
  return (*aead)->Open(AsBytes(nonce), std::as_writable_bytes(buf), AsBytes(aad));
}

struct HeaderKeys {
  Bytes16 key;
  std::array<uint8_t, 12> nonce;
};
// The auth ID and the connection nonce are both part of the derivation path, so the key and nonce
// change with each request although cmd_key stays the same. The GCM nonce is the first 12 bytes of
// a separate 32-byte derivation.
HeaderKeys RequestKeys(const Bytes16& cmd_key, std::string_view key_salt, std::string_view nonce_salt,
                       const Bytes16& auth_id, ByteView nonce8) {
  HeaderKeys k;
  k.key = Kdf16(cmd_key, {View(key_salt), auth_id, nonce8});
  const Bytes32 n = Kdf(cmd_key, {View(nonce_salt), auth_id, nonce8});
  std::memcpy(k.nonce.data(), n.data(), k.nonce.size());
  return k;
}
// The key comes from the response body key and the nonce from the response body IV. No auth ID is
// mixed in, because both inputs already derive from the values of one request.
HeaderKeys ResponseHeaderKeys(const BodyKeys& keys, std::string_view key_salt, std::string_view iv_salt) {
  HeaderKeys k;
  k.key = Kdf16(keys.key, {View(key_salt)});
  const Bytes32 n = Kdf(keys.iv, {View(iv_salt)});
  std::memcpy(k.nonce.data(), n.data(), k.nonce.size());
  return k;
}

}  // namespace

std::vector<uint8_t> EncodeRequest(const RequestHeader& h, ByteView padding) {
  std::vector<uint8_t> out;
  out.reserve(320);
  out.push_back(h.version);
  out.insert(out.end(), h.body_iv.begin(), h.body_iv.end());
  out.insert(out.end(), h.body_key.begin(), h.body_key.end());
  out.push_back(h.response_v);
  out.push_back(h.options);
  // The padding length takes the high four bits and the security the low four: 5 bytes of padding
  // with AES-128-GCM (3) give 0x53. A length above 15 would not fit.
  out.push_back(static_cast<uint8_t>(padding.size() << 4 | (h.security & 0x0f)));
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(h.command));
  if (h.command != Command::kMux) {
    PutBE16(out, h.destination.Port());
    if (const auto* ap = h.destination.IP()) {
      const auto ip = ap->addr.Unmap();
      // The type is chosen after Unmap: 1 is followed by 4 address bytes and 3 by 16, the sizes
      // that RequestSize assumes for these types.
      out.push_back(ip.Is4() ? 1 : 3);
      out.insert(out.end(), ip.data(), ip.data() + ip.size());
    } else {
      const std::string& host = h.destination.Host();
      out.push_back(2);
      out.push_back(static_cast<uint8_t>(host.size()));
      out.insert(out.end(), host.begin(), host.end());
    }
  }
  out.insert(out.end(), padding.begin(), padding.end());
  out.resize(out.size() + 4);
  // The checksum covers everything before it, padding included. The four bytes are appended first
  // so that PutBE32 has room to write into.
  PutBE32(out.data() + out.size() - 4, Fnv1a(ByteView(out).first(out.size() - 4)));
  return out;
}

// Works on any prefix, even an empty one, and never reads beyond it. For a TCP request to an
// 11-character name with 5 bytes of padding, the answers are 38, then 41, then 42 once the address
// type is known, and finally 38 + 4 + 11 + 5 + 4 = 62.
Result<size_t> RequestSize(ByteView have) {
  constexpr size_t kFixed = 38;
  if (have.size() < kFixed) return kFixed;
  const size_t padding = have[35] >> 4;
  const uint8_t command = have[37];
  // A mux request has no port or address, so the padding follows the fixed part directly.
  if (command == static_cast<uint8_t>(Command::kMux)) return kFixed + padding + 4;
  if (command != static_cast<uint8_t>(Command::kTCP) && command != static_cast<uint8_t>(Command::kUDP)) {
    return ErrBadHeader();
  }
  if (have.size() < kFixed + 3) return kFixed + 3;
  size_t end = 0;
  switch (have[40]) {
    case 1:
      end = kFixed + 3 + 4;
      break;
    case 3:
      end = kFixed + 3 + 16;
      break;
    case 2:
      if (have.size() < kFixed + 4) return kFixed + 4;
      if (have[41] == 0) return ErrBadHeader();
      end = kFixed + 4 + have[41];
      break;
    default:
      return ErrBadHeader();
  }
  return end + padding + 4;
}

Result<RequestHeader> DecodeRequest(ByteView plain) {
  auto size = RequestSize(plain);
  if (!size) return size.error();
  // An exact match is needed, so both truncated input and trailing bytes fail. It also proves that
  // the address type is known and the address complete, which is why the fixed offsets below need
  // no bounds checks. The smallest size that can match is 42, so subtracting the 4 checksum bytes
  // cannot wrap.
  if (*size != plain.size()) return ErrBadHeader();
  if (Fnv1a(plain.first(plain.size() - 4)) != BE32(plain.data() + plain.size() - 4)) return ErrBadHeader();
  RequestHeader h;
  h.version = plain[0];
  std::memcpy(h.body_iv.data(), plain.data() + 1, 16);
  std::memcpy(h.body_key.data(), plain.data() + 17, 16);
  h.response_v = plain[33];
  h.options = plain[34];
  h.security = plain[35] & 0x0f;
  // Folding 0 into 1 before the check leaves later code a single CFB value to compare with.
  // kSecurityAuto is refused below: a request has to name a concrete security.
  if (h.security == kSecurityLegacyCfb) h.security = kSecurityAes128Cfb;
  if (h.security != kSecurityAes128Cfb && h.security != kSecurityAes128Gcm &&
      h.security != kSecurityChacha20Poly1305 && h.security != kSecurityNone) {
    return ErrBadHeader();
  }
  // The authenticated length exists for the AEAD securities only.
  if ((h.options & kOptionAuthenticatedLength) && h.security != kSecurityAes128Gcm &&
      h.security != kSecurityChacha20Poly1305) {
    return ErrBadHeader();
  }
  h.command = static_cast<Command>(plain[37]);
  if (h.command == Command::kMux) return h;
  const uint16_t port = static_cast<uint16_t>(plain[38] << 8 | plain[39]);
  const std::string network = h.command == Command::kUDP ? "udp" : "tcp";
  switch (plain[40]) {
    case 1:
      h.destination = common::net::Addr(network, {common::net::IPAddr::FromSlice(plain.data() + 41, 4), port});
      break;
    case 3:
      h.destination = common::net::Addr(network, {common::net::IPAddr::FromSlice(plain.data() + 41, 16), port});
      break;
    // RequestSize has refused all types but 1, 2 and 3, so this is a name: its length is at offset
    // 41 and its text starts at 42.
    default:
      h.destination =
          common::net::Addr(network, std::string(reinterpret_cast<const char*>(plain.data() + 42), plain[41]), port);
  }
  return h;
}

Bytes16 AuthIDKey(const Bytes16& cmd_key) { return Kdf16(cmd_key, {View("AES Auth ID Encryption")}); }

// The block is 8 bytes of big-endian time, 4 random bytes and the CRC-32 of those 12, encrypted as
// a whole. The random part makes auth IDs from the same second differ. `random4` must hold at
// least 4 bytes.
Bytes16 MakeAuthID(const AesBlock& auth_id_key, int64_t unix_time, ByteView random4) {
  Bytes16 block{};
  const auto ts = BE64(static_cast<uint64_t>(unix_time));
  std::memcpy(block.data(), ts.data(), 8);
  std::memcpy(block.data() + 8, random4.data(), 4);
  PutBE32(block.data() + 12, Crc32(ByteView(block).first(12)));
  return auth_id_key.Encrypt(block);
}

std::optional<int64_t> OpenAuthID(const AesBlock& auth_id_key, const Bytes16& auth_id) {
  const Bytes16 block = auth_id_key.Decrypt(auth_id);
  // The checksum is what tells users apart: under another user's key the block decrypts to noise,
  // which matches by chance about once in 2^32 tries. Whether the time is acceptable is left to
  // the caller.
  if (Crc32(ByteView(block).first(12)) != BE32(block.data() + 12)) return std::nullopt;
  uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | block[i];
  return static_cast<int64_t>(ts);
}

// The auth ID goes out in front and is also the associated data of both seals, which ties the
// pieces together. A 60-byte plain header becomes 16 + 18 + 8 + 60 + 16 = 118 bytes. The length
// field has two bytes, so `plain` must stay below 65536 bytes.
std::vector<uint8_t> SealAeadRequest(const Bytes16& cmd_key, const Bytes16& auth_id, ByteView nonce8, ByteView plain) {
  std::vector<uint8_t> out(auth_id.begin(), auth_id.end());
  const size_t len_at = out.size();
  out.resize(len_at + kSealedLengthSize);
  out[len_at] = static_cast<uint8_t>(plain.size() >> 8);
  out[len_at + 1] = static_cast<uint8_t>(plain.size());
  const HeaderKeys lk =
      RequestKeys(cmd_key, "VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", auth_id, nonce8);
  // At this point `out` ends with the 18 bytes for the length and its tag, so the open-ended
  // subspan covers just those. The connection nonce may be appended only afterwards.
  GcmSeal(lk.key, lk.nonce, std::span(out).subspan(len_at), 2, auth_id);
  out.insert(out.end(), nonce8.begin(), nonce8.end());
  const size_t hdr_at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + frame::kTagSize);
  const HeaderKeys hk = RequestKeys(cmd_key, "VMess Header AEAD Key", "VMess Header AEAD Nonce", auth_id, nonce8);
  GcmSeal(hk.key, hk.nonce, std::span(out).subspan(hdr_at), plain.size(), auth_id);
  return out;
}

Result<size_t> OpenAeadRequestLength(const Bytes16& cmd_key, const Bytes16& auth_id, ByteView nonce8,
                                     std::span<uint8_t> sealed) {
  const HeaderKeys lk =
      RequestKeys(cmd_key, "VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", auth_id, nonce8);
  if (!GcmOpen(lk.key, lk.nonce, sealed, auth_id)) return frame::ErrOpen();
  // Two big-endian bytes can announce up to 65535, and no limit is applied here. ReadRequest
  // compares the value with its own maximum before it allocates.
  return static_cast<size_t>(sealed[0] << 8 | sealed[1]);
}

Error OpenAeadRequest(const Bytes16& cmd_key, const Bytes16& auth_id, ByteView nonce8, std::span<uint8_t> sealed) {
  const HeaderKeys hk = RequestKeys(cmd_key, "VMess Header AEAD Key", "VMess Header AEAD Nonce", auth_id, nonce8);
  if (!GcmOpen(hk.key, hk.nonce, sealed, auth_id)) return frame::ErrOpen();
  return {};
}

// The ID is the HMAC key and the time the message, so the hash depends on nothing but the ID and
// the second. That lets Validator compute all acceptable hashes ahead.
Bytes16 LegacyAuth(const Bytes16& id, uint64_t unix_time) { return HmacMd5(id, BE64(unix_time)); }

Bytes16 LegacyHeaderIV(uint64_t unix_time) {
  const auto ts = BE64(unix_time);
  // The IV comes from the time alone, repeated four times to 32 bytes. It is not sent: a receiver
  // learns the time from the legacy hash that matched.
  return Md5({ts, ts, ts, ts});
}

struct LegacyHeaderCipher::Impl {
  shadowstream::StreamPtr stream;
};

LegacyHeaderCipher::LegacyHeaderCipher(const Bytes16& cmd_key, uint64_t unix_time, bool encrypt)
    : impl_(std::make_unique<Impl>()) {
  auto cfb = *shadowstream::AESCFB(AsBytes(cmd_key));
  const Bytes16 iv = LegacyHeaderIV(unix_time);
  impl_->stream = encrypt ? *cfb->Encrypter(AsBytes(iv)) : *cfb->Decrypter(AsBytes(iv));
}

LegacyHeaderCipher::~LegacyHeaderCipher() = default;

void LegacyHeaderCipher::Apply(std::span<uint8_t> data) {
  auto b = std::as_writable_bytes(data);
  // Works in place, and the stream position carries over between calls. Pieces must therefore come
  // in order and once each: 38 bytes followed by 3 give the same result as 41 at once.
  impl_->stream->XORKeyStream(b, b);
}

BodyKeys ResponseKeys(const RequestHeader& request, bool legacy) {
  // An MD5 digest is exactly 16 bytes and is used whole, while the SHA-256 results below are cut
  // to their first 16. Both ends know the request's key and IV, so no response key has to be sent.
  if (legacy) return {Md5({request.body_key}), Md5({request.body_iv})};
  BodyKeys k;
  const Bytes32 key = Sha256(request.body_key);
  const Bytes32 iv = Sha256(request.body_iv);
  std::memcpy(k.key.data(), key.data(), 16);
  std::memcpy(k.iv.data(), iv.data(), 16);
  return k;
}

std::vector<uint8_t> SealAeadResponse(const BodyKeys& keys, uint8_t v) {
  std::vector<uint8_t> out(kAeadResponseSize);
  out[0] = 0;
  out[1] = 4;
  const HeaderKeys lk = ResponseHeaderKeys(keys, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV");
  GcmSeal(lk.key, lk.nonce, std::span(out).first(kSealedLengthSize), 2, {});
  auto hdr = std::span(out).subspan(kSealedLengthSize);
  // The three bytes after V keep the zeros the vector was created with. With the tag, the part
  // fills 4 + 16 bytes after the 18 of the sealed length, 38 in all.
  hdr[0] = v;
  const HeaderKeys hk = ResponseHeaderKeys(keys, "AEAD Resp Header Key", "AEAD Resp Header IV");
  GcmSeal(hk.key, hk.nonce, hdr, 4, {});
  return out;
}

Result<size_t> OpenAeadResponseLength(const BodyKeys& keys, std::span<uint8_t> sealed) {
  const HeaderKeys lk = ResponseHeaderKeys(keys, "AEAD Resp Header Len Key", "AEAD Resp Header Len IV");
  if (!GcmOpen(lk.key, lk.nonce, sealed, {})) return frame::ErrOpen();
  const size_t n = static_cast<size_t>(sealed[0] << 8 | sealed[1]);
  // Longer headers than the 4 bytes SealAeadResponse writes are accepted, shorter ones are not, so
  // the V that OpenAeadResponse compares is there.
  if (n < 4) return ErrBadHeader();
  return n;
}

Error OpenAeadResponse(const BodyKeys& keys, uint8_t v, std::span<uint8_t> sealed) {
  const HeaderKeys hk = ResponseHeaderKeys(keys, "AEAD Resp Header Key", "AEAD Resp Header IV");
  if (!GcmOpen(hk.key, hk.nonce, sealed, {})) return frame::ErrOpen();
  // V is compared only after the tag has verified, so a mismatch means a genuine header that
  // answers a different request, not damaged data.
  if (sealed[0] != v) return ErrResponseMismatch();
  return {};
}

const Error& ErrResponseMismatch() {
  static const Error e = Error::Sentinel("unexpected vmess response header");
  return e;
}

}  // namespace ferrox::transport::vmess
