/*
 * Turns body data into VMess chunks and back: a length, the protected payload, then optional
 * padding. ChunkSealer::Seal builds a whole chunk in one call, while a receiver passes HeaderSize
 * bytes to OpenHeader, reads as many bytes as that returns and gives them to OpenBody. Each side
 * keeps nonce counters, a SHAKE stream and a CFB stream that advance as chunks pass, so chunks
 * must be opened in the order they were sealed. Without chunking, data is copied or run through
 * CFB alone.
 */
#include "transport/vmess/body.hpp"

#include <cstring>

#include "common/frame/aead.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"

namespace ferrox::transport::vmess {

namespace {

namespace frame = common::frame;
namespace shadowstream = shadowsocks::shadowstream;
using frame::kTagSize;

const Error& ErrBadChunk() {
  static const Error e = Error::Sentinel("invalid vmess chunk");
  return e;
}

bool IsAead(uint8_t security) { return security == kSecurityAes128Gcm || security == kSecurityChacha20Poly1305; }

// ChaCha20-Poly1305 needs 32 key bytes and the body key has 16, so it is stretched to MD5(key)
// followed by MD5(MD5(key)).
frame::AeadPtr MakeAead(uint8_t security, const Bytes16& key) {
  if (security == kSecurityAes128Gcm) return std::move(*frame::NewAesGcm(std::as_bytes(std::span(key))));
  const Bytes16 a = Md5({key});
  const Bytes16 b = Md5({a});
  std::array<uint8_t, 32> key32{};
  std::memcpy(key32.data(), a.data(), 16);
  std::memcpy(key32.data() + 16, b.data(), 16);
  return std::move(*frame::NewChacha20Poly1305(std::as_bytes(std::span(key32))));
}

CfbStreamPtr MakeCfb(const BodyKeys& keys, bool encrypt) {
  auto cfb = *shadowstream::AESCFB(std::as_bytes(std::span(keys.key)));
  auto iv = std::as_bytes(std::span(keys.iv));
  return encrypt ? std::move(*cfb->Encrypter(iv)) : std::move(*cfb->Decrypter(iv));
}

void Xor(shadowstream::Stream& s, std::span<uint8_t> data) {
  auto b = std::as_writable_bytes(data);
  s.XORKeyStream(b, b);
}

}  // namespace

// The most data whose chunk still fits the 16-bit length with its overhead and up to 63 bytes of
// padding, for example 65535 - 4 - 63 = 65468 for CFB.
size_t MaxChunkData(const BodyParams& params) {
  switch (params.security) {
    case kSecurityNone:
      return 65535;
    case kSecurityAes128Cfb:
      return 65535 - 4 - 63;
    default:
      return 65535 - kTagSize - 63;
  }
}

bool Chunked(const BodyParams& params) {
  return IsAead(params.security) || (params.options & kOptionChunkStream);
}

// What both directions' codecs keep: the payload cipher, the nonces, the SHAKE stream.
struct ChunkState {
  ChunkState(const BodyParams& params, CfbStreamPtr given, bool encrypt)
      : security(params.security), iv(params.keys.iv) {
    const bool masking = params.options & kOptionChunkMasking;
    // Padding lengths are drawn from the SHAKE stream, which exists only with masking; without
    // this condition DrawPadding would dereference an empty optional.
    padding = masking && (params.options & kOptionGlobalPadding) && security != kSecurityNone;
    if (masking) shake.emplace(params.keys.iv);
    if (IsAead(security)) {
      aead = MakeAead(security, params.keys.key);
      if (params.options & kOptionAuthenticatedLength) {
        // Lengths get a key of their own because both counters start at 0 over the same IV; under
        // one key, nonces would repeat.
        length_aead = MakeAead(security, Kdf16(params.keys.key, {View("auth_len")}));
      }
    } else if (security == kSecurityAes128Cfb) {
      // A stream handed in carries on from its current position, while a new one starts at the
      // body IV.
      cfb = given ? std::move(given) : MakeCfb(params.keys, encrypt);
    }
  }

  // Two big-endian counter bytes, then bytes 2 to 11 of the IV. The span points into this state
  // and the next call overwrites it.
  std::span<const std::byte> Nonce(uint16_t counter) {
    nonce[0] = static_cast<uint8_t>(counter >> 8);
    nonce[1] = static_cast<uint8_t>(counter);
    std::memcpy(nonce.data() + 2, iv.data() + 2, 10);
    return std::as_bytes(std::span(nonce));
  }
  size_t DrawPadding() { return padding ? shake->Next16() % 64 : 0; }
  uint16_t DrawMask() { return shake && !length_aead ? shake->Next16() : 0; }
  // The bytes the payload adds to the data.
  size_t PayloadOverhead() const {
    return IsAead(security) ? kTagSize : security == kSecurityAes128Cfb ? 4 : 0;
  }

  uint8_t security;
  Bytes16 iv;
  bool padding = false;
  std::optional<Shake128> shake;
  frame::AeadPtr aead;
  frame::AeadPtr length_aead;
  CfbStreamPtr cfb;
  uint16_t counter = 0;
  uint16_t length_counter = 0;
  std::array<uint8_t, 12> nonce{};
};

struct ChunkSealer::State : ChunkState {
  using ChunkState::ChunkState;
  // Fills padding with random bytes, drawn from the system a block at a time rather than per chunk.
  void FillPadding(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (random_at + out.size() > random.size()) {
      RandomFill(random);
      random_at = 0;
    }
    std::memcpy(out.data(), random.data() + random_at, out.size());
    random_at += out.size();
  }

  std::array<uint8_t, 1024> random;
  // Starting at the end makes the first request for padding fill the block.
  size_t random_at = sizeof(random);
};

struct ChunkOpener::State : ChunkState {
  using ChunkState::ChunkState;
  size_t pad = 0;
  size_t size = 0;
};

ChunkSealer::ChunkSealer(const BodyParams& params, CfbStreamPtr cfb)
    : s_(std::make_unique<State>(params, std::move(cfb), true)), chunked_(vmess::Chunked(params)) {}

ChunkSealer::~ChunkSealer() = default;

size_t ChunkSealer::Seal(ByteView data, std::span<uint8_t> out) {
  State& s = *s_;
  if (!chunked_) {
    auto from = std::as_bytes(data);
    auto to = std::as_writable_bytes(out.first(data.size()));
    if (s.cfb) {
      s.cfb->XORKeyStream(to, from);
    } else if (!data.empty()) {
      std::memcpy(to.data(), from.data(), from.size());
    }
    return data.size();
  }
  // Padding is drawn before the mask, as in OpenHeader. Both come from one SHAKE stream, so
  // another order would give the two ends different values.
  const size_t pad = s.DrawPadding();
  const size_t size = s.PayloadOverhead() + data.size() + pad;
  size_t at = 0;
  if (s.length_aead) {
    // The sealed length leaves out the payload's tag: 100 data bytes with 10 of padding give a
    // size of 126 and a field of 110, and the opener adds the 16 again.
    const size_t v = size - kTagSize;
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
    s.length_aead->Seal(s.Nonce(s.length_counter++), std::as_writable_bytes(out.first(2 + kTagSize)), 2);
    at = 2 + kTagSize;
  } else {
    const uint16_t field = static_cast<uint16_t>(size) ^ s.DrawMask();
    out[0] = static_cast<uint8_t>(field >> 8);
    out[1] = static_cast<uint8_t>(field);
    at = 2;
  }
  if (s.security == kSecurityAes128Cfb) {
    // The checksum covers the plain data only, not the padding, and goes in front of it in
    // big-endian order.
    const uint32_t h = Fnv1a(data);
    for (int shift = 24; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>(h >> shift);
  }
  if (s.aead) {
    // Sealed straight from the caller's bytes into the chunk.
    s.aead->SealTo(s.Nonce(s.counter++), std::as_bytes(data),
                   std::as_writable_bytes(out.subspan(at, data.size() + kTagSize)));
    at += data.size() + kTagSize;
  } else {
    if (!data.empty()) std::memcpy(out.data() + at, data.data(), data.size());
    at += data.size();
  }
  s.FillPadding(out.subspan(at, pad));
  at += pad;
  // CFB runs over length, checksum, data and padding as one stretch, so it comes last, when all of
  // them are in place.
  if (s.cfb) Xor(*s.cfb, out.first(at));
  return at;
}

// An empty chunk marks the end; an unchunked body has no end marker and writes nothing.
size_t ChunkSealer::SealEnd(std::span<uint8_t> out) { return chunked_ ? Seal(ByteView{}, out) : 0; }

void ChunkSealer::Seal(ByteView data, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + data.size() + kMaxChunkOverhead);
  // Seal runs on the enlarged buffer first, then the vector is cut to the bytes really written.
  out.resize(at + Seal(data, std::span(out).subspan(at)));
}

void ChunkSealer::SealEnd(std::vector<uint8_t>& out) {
  if (chunked_) Seal(ByteView{}, out);
}

ChunkOpener::ChunkOpener(const BodyParams& params, CfbStreamPtr cfb)
    : s_(std::make_unique<State>(params, std::move(cfb), false)), chunked_(vmess::Chunked(params)) {}

ChunkOpener::~ChunkOpener() = default;

size_t ChunkOpener::HeaderSize() const { return s_->length_aead ? 2 + kTagSize : 2; }

Result<size_t> ChunkOpener::OpenHeader(std::span<uint8_t> header) {
  State& s = *s_;
  s.pad = s.DrawPadding();
  if (s.length_aead) {
    if (!s.length_aead->Open(s.Nonce(s.length_counter++), std::as_writable_bytes(header))) {
      return frame::ErrOpen();
    }
    s.size = (static_cast<size_t>(header[0]) << 8 | header[1]) + kTagSize;
  } else {
    if (s.cfb) Xor(*s.cfb, header);
    s.size = static_cast<uint16_t>(header[0] << 8 | header[1]) ^ s.DrawMask();
  }
  // Keeps the subtractions in OpenBody from wrapping, and ensures that the tag or the four
  // checksum bytes are there.
  if (s.size < s.PayloadOverhead() + s.pad) return ErrBadChunk();
  return s.size;
}

Result<std::span<uint8_t>> ChunkOpener::OpenBody(std::span<uint8_t> body, std::span<uint8_t> out) {
  State& s = *s_;
  // Decrypts the padding as well, since skipping it would leave the stream out of step for the
  // next header.
  if (s.cfb) Xor(*s.cfb, body);
  auto payload = body.first(s.size - s.pad);
  if (s.aead) {
    const size_t n = payload.size() - kTagSize;
    // The result lies in `out` when the data fits there, otherwise inside `body`. An empty chunk
    // takes the in-place path, so its tag is still checked.
    if (n > 0 && out.size() >= n) {
      if (!s.aead->OpenTo(s.Nonce(s.counter++), std::as_writable_bytes(payload), std::as_writable_bytes(out.first(n)))) {
        return frame::ErrOpen();
      }
      return out.first(n);
    }
    if (!s.aead->Open(s.Nonce(s.counter++), std::as_writable_bytes(payload))) {
      return frame::ErrOpen();
    }
    return payload.first(n);
  }
  if (s.security == kSecurityAes128Cfb) {
    const uint32_t want = static_cast<uint32_t>(payload[0]) << 24 | static_cast<uint32_t>(payload[1]) << 16 |
                          static_cast<uint32_t>(payload[2]) << 8 | payload[3];
    auto data = payload.subspan(4);
    if (Fnv1a(data) != want) return ErrBadChunk();
    return data;
  }
  return payload;
}

void ChunkOpener::OpenRaw(std::span<uint8_t> data) {
  if (s_->cfb) Xor(*s_->cfb, data);
}

}  // namespace ferrox::transport::vmess
