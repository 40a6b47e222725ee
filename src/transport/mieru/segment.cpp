/*
 * Turns metadata, padding and payload into sealed segments and back, for a byte stream and for
 * single datagrams. Sending fills in the lengths, seals the metadata, then appends the payload,
 * whose sealed body a low-entropy type spreads over more bytes. Receiving opens the metadata
 * first, because it tells how much padding and payload follow. StreamSealer and StreamOpener each
 * keep a nonce that must advance in the same steps at both ends, so segments have to be opened in
 * the order they were sealed. The datagram functions keep no state between calls.
 */
#include "transport/mieru/segment.hpp"

#include <sodium.h>

#include <bit>

namespace ferrox::transport::mieru {

namespace {

// High byte first, like the three helpers below. Shifts make the result the same on hosts of
// either byte order.
void Put16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void Put32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
uint16_t Get16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<uint16_t>(p[0]) << 8) | std::to_integer<uint16_t>(p[1]));
}
uint32_t Get32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<uint32_t>(p[i]);
  return v;
}

}  // namespace

// This and IsDataType test ranges of the enum, 2..5 and 6..11, and thereby choose the metadata
// layout. A type given a number inside a range takes on that range's layout.
bool IsSessionType(uint8_t type) { return type >= kOpenSessionRequest && type <= kCloseSessionResponse; }
bool IsDataType(uint8_t type) { return type >= kDataClientToServer && type <= kDataServerToClientLowEntropy; }
bool IsLowEntropyType(uint8_t type) {
  return type == kDataClientToServerLowEntropy || type == kDataServerToClientLowEntropy;
}

namespace {

// Body bytes per chunk and one-bits per half-mask, by mode 1..4.
constexpr size_t kChunkBytes[] = {0, 4, 5, 6, 7};
// Half the body bits of a chunk, because the half-mask is used twice in the 64-bit mask: mode 2
// carries 5 bytes, 40 bits, so 2 · 20.
constexpr int kMaskBits[] = {0, 16, 20, 24, 28};

// One of the two hex digits must be zero: the low one turns right, the high one turns left.
bool ValidRotation(uint8_t r) { return r <= 15 || (r % 16 == 0 && r <= 240); }

// The step is multiplied by the chunk's index, so chunk 0 uses the mask unturned. For chunk 5,
// rotation 3 turns right by 15, and rotation 48 turns left by 5 · 3 = 15.
uint64_t RotateFor(uint64_t mask, uint8_t rotation, size_t chunk) {
  if (rotation == 0) return mask;
  const bool right = rotation <= 15;
  const auto n = static_cast<unsigned>((chunk * (right ? rotation : rotation / 16)) % 64);
  // Without this, a full turn would shift by 64 bits, which is undefined. Rotation 8 gets here at
  // chunk 8.
  if (n == 0) return mask;
  return right ? (mask >> n) | (mask << (64 - n)) : (mask << n) | (mask >> (64 - n));
}

}  // namespace

// Rounds up to whole chunks: 12 body bytes in mode 2 need (12 + 4) / 5 = 3 chunks, 24 bytes. The
// mode must be 1..4, since mode 0 would divide by zero.
size_t LowEntropyLength(size_t body, uint8_t mode) { return (body + kChunkBytes[mode] - 1) / kChunkBytes[mode] * 8; }

uint32_t RandomHalfMask(uint8_t mode) {
  // Exactly the mode's count of one-bits, at random places.
  uint8_t places[32];
  for (uint8_t i = 0; i < 32; ++i) places[i] = i;
  // A Fisher-Yates shuffle. The places stay distinct, so the loop below never sets a bit twice and
  // the count is the one DecodeMetadata demands.
  for (uint32_t i = 31; i > 0; --i) std::swap(places[i], places[randombytes_uniform(i + 1)]);
  uint32_t mask = 0;
  for (int i = 0; i < kMaskBits[mode]; ++i) mask |= uint32_t{1} << places[i];
  return mask;
}

std::vector<std::byte> EncodeLowEntropy(std::span<const std::byte> body, const Metadata& m, bool pad_bit) {
  const size_t per_chunk = kChunkBytes[m.low_entropy_mode];
  // With the mode's count of one-bits in each half, a full chunk has exactly one place for each
  // body bit. A half-mask with fewer would lose bits.
  const uint64_t initial = (static_cast<uint64_t>(m.half_mask) << 32) | m.half_mask;
  std::vector<std::byte> out;
  out.reserve(LowEntropyLength(body.size(), m.low_entropy_mode));
  for (size_t i = 0, at = 0; at < body.size(); ++i, at += per_chunk) {
    // The last chunk may be short: 12 bytes in mode 2 split into 5, 5 and 2. One-bits of the mask
    // beyond its 16 source bits then carry padding.
    const size_t bytes = std::min(per_chunk, body.size() - at);
    uint64_t src = 0;
    for (size_t b = 0; b < bytes; ++b) src = (src << 8) | std::to_integer<uint64_t>(body[at + b]);
    const uint64_t mask = RotateFor(initial, m.rotation, i);
    uint64_t v = 0;
    size_t given = 0;
    for (unsigned pos = 0; pos < 64; ++pos) {
      const bool carries = ((mask >> pos) & 1) && given < bytes * 8;
      // Source bits are handed out lowest first. With a mask ending in 1010, source bit 0 lands at
      // place 1 and source bit 1 at place 3.
      const uint64_t bit = carries ? (src >> given++) & 1 : static_cast<uint64_t>(pad_bit);
      v |= bit << pos;
    }
    for (int b = 7; b >= 0; --b) out.push_back(std::byte(v >> (8 * b)));
  }
  return out;
}

std::optional<std::vector<std::byte>> DecodeLowEntropy(std::span<const std::byte> encoded, const Metadata& m) {
  const size_t per_chunk = kChunkBytes[m.low_entropy_mode];
  // The chunk count must be exactly what extracted_len needs. This also means that each round of
  // the loop below has at least one body byte left to take.
  if (encoded.size() % 8 != 0 || encoded.size() / 8 != (m.extracted_len + per_chunk - 1) / per_chunk) {
    return std::nullopt;
  }
  const uint64_t initial = (static_cast<uint64_t>(m.half_mask) << 32) | m.half_mask;
  std::vector<std::byte> out;
  out.reserve(m.extracted_len);
  // Kept across all chunks, -1 until the first padding bit is seen. The tag covers the sealed body
  // and not these bits, so a lone flipped padding bit is caught only by this comparison.
  int pad = -1;
  for (size_t i = 0; i * 8 < encoded.size(); ++i) {
    uint64_t v = 0;
    for (size_t b = 0; b < 8; ++b) v = (v << 8) | std::to_integer<uint64_t>(encoded[i * 8 + b]);
    const uint64_t mask = RotateFor(initial, m.rotation, i);
    const size_t bytes = std::min(per_chunk, m.extracted_len - out.size());
    // The source bits sit at the lowest one-bits of the mask, lowest first; all else is padding.
    uint64_t src = 0;
    size_t taken = 0;
    for (unsigned pos = 0; pos < 64; ++pos) {
      const int bit = static_cast<int>((v >> pos) & 1);
      if (((mask >> pos) & 1) && taken < bytes * 8) {
        src |= static_cast<uint64_t>(bit) << taken++;
        continue;
      }
      if (pad < 0) pad = bit;
      if (bit != pad) return std::nullopt;
    }
    // The first body byte sits highest in src, as EncodeLowEntropy packed it.
    for (size_t b = bytes; b-- > 0;) out.push_back(std::byte(src >> (8 * b)));
  }
  return out;
}

std::array<std::byte, kMetadataSize> EncodeMetadata(const Metadata& m) {
  // Bytes that no branch below writes stay zero: byte 1 unless the type is low-entropy, and 18..31
  // for session types.
  std::array<std::byte, kMetadataSize> out{};
  out[0] = std::byte{m.type};
  Put32(&out[2], m.timestamp);
  Put32(&out[6], m.session_id);
  Put32(&out[10], m.seq);
  if (IsSessionType(m.type)) {
    out[14] = std::byte{m.status};
    Put16(&out[15], m.payload_len);
    out[17] = std::byte{m.suffix_len};
  } else {
    Put32(&out[14], m.unack);
    Put16(&out[18], m.window);
    out[20] = std::byte{m.fragment};
    out[21] = std::byte{m.prefix_len};
    Put16(&out[22], m.payload_len);
    out[24] = std::byte{m.suffix_len};
    if (IsLowEntropyType(m.type)) {
      out[1] = std::byte{m.low_entropy_mode};
      Put32(&out[25], m.half_mask);
      Put16(&out[29], m.extracted_len);
      out[31] = std::byte{m.rotation};
    }
  }
  return out;
}

Result<Metadata> DecodeMetadata(std::span<const std::byte, kMetadataSize> in) {
  Metadata m;
  m.type = std::to_integer<uint8_t>(in[0]);
  m.timestamp = Get32(&in[2]);
  m.session_id = Get32(&in[6]);
  m.seq = Get32(&in[10]);
  if (IsSessionType(m.type)) {
    m.status = std::to_integer<uint8_t>(in[14]);
    m.payload_len = Get16(&in[15]);
    m.suffix_len = std::to_integer<uint8_t>(in[17]);
    if (m.payload_len > kMaxSessionPayload) return Error::Format("mieru: session payload of {} bytes", m.payload_len);
  } else if (IsDataType(m.type)) {
    m.unack = Get32(&in[14]);
    m.window = Get16(&in[18]);
    m.fragment = std::to_integer<uint8_t>(in[20]);
    m.prefix_len = std::to_integer<uint8_t>(in[21]);
    m.payload_len = Get16(&in[22]);
    m.suffix_len = std::to_integer<uint8_t>(in[24]);
    if (IsLowEntropyType(m.type)) {
      m.low_entropy_mode = std::to_integer<uint8_t>(in[1]);
      m.half_mask = Get32(&in[25]);
      m.extracted_len = Get16(&in[29]);
      m.rotation = std::to_integer<uint8_t>(in[31]);
      // The range of the mode is tested first because it indexes kMaskBits. The one-bit count is
      // what gives DecodeLowEntropy a place for each body bit.
      if (m.low_entropy_mode < 1 || m.low_entropy_mode > 4 ||
          std::popcount(m.half_mask) != kMaskBits[m.low_entropy_mode] || !ValidRotation(m.rotation) ||
          m.extracted_len > kMaxStreamFragment) {
        return Error::New("mieru: bad low-entropy fields");
      }
      const size_t per_chunk = kChunkBytes[m.low_entropy_mode];
      // The two lengths must agree: extracted_len 10 in mode 1 needs (10 + 3) / 4 = 3 chunks, so
      // payload_len 24. Zero goes with zero.
      if (m.payload_len != (m.extracted_len + per_chunk - 1) / per_chunk * 8) {
        return Error::New("mieru: low-entropy payload length does not match");
      }
    } else if (m.payload_len > kMaxStreamFragment) {
      return Error::Format("mieru: data payload of {} bytes", m.payload_len);
    }
  } else {
    return Error::Format("mieru: unknown protocol type {}", m.type);
  }
  return m;
}

namespace {

// Fills in the lengths the metadata states for what follows it.
void SetLengths(Metadata& m, std::span<const std::byte> payload, std::span<const std::byte> prefix,
                std::span<const std::byte> suffix) {
  const bool low_entropy = IsLowEntropyType(m.type) && !payload.empty();
  // The tag is not counted; the receiver adds it. The casts keep 16 bits here and 8 for the
  // paddings, so callers must pass spans whose lengths fit.
  m.payload_len = static_cast<uint16_t>(low_entropy ? LowEntropyLength(payload.size(), m.low_entropy_mode)
                                                    : payload.size());
  m.extracted_len = static_cast<uint16_t>(low_entropy ? payload.size() : 0);
  m.suffix_len = static_cast<uint8_t>(suffix.size());
  // The session layout has no prefix field. A prefix given for such a type is left out, which is
  // why the senders test prefix_len and not the span.
  m.prefix_len = IsSessionType(m.type) ? 0 : static_cast<uint8_t>(prefix.size());
}

// The sealed payload: whole, or for a low-entropy type only its body spread out, the tag as it is.
void AppendPayload(const Key& key, const Nonce& nonce, const Metadata& m, std::span<const std::byte> payload,
                   bool pad_bit, std::vector<std::byte>& out) {
  if (payload.empty()) return;
  if (!IsLowEntropyType(m.type)) {
    SealInto(key, nonce, payload, out);
    return;
  }
  // Sealing comes first, so the spreading works on ciphertext. The ciphertext is as long as the
  // payload, and the tag follows it.
  const auto sealed = Seal(key, nonce, payload);
  const auto encoded = EncodeLowEntropy(std::span(sealed).first(payload.size()), m, pad_bit);
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), sealed.end() - kTagSize, sealed.end());
}

}  // namespace

// Has to match what AppendPayload adds, tag included; an empty payload adds nothing, not even a
// tag.
size_t PayloadWireSize(const Metadata& m, size_t payload) {
  if (payload == 0) return 0;
  return (IsLowEntropyType(m.type) ? LowEntropyLength(payload, m.low_entropy_mode) : payload) + kTagSize;
}

// Rounds down to whole chunks: 100 bytes in mode 3 hold 12 chunks, so 72 body bytes that encode to
// 96. The tag is not allowed for, and less than 8 bytes of room gives 0.
size_t LowEntropyPiece(size_t room, uint8_t mode) { return room / 8 * kChunkBytes[mode]; }

void StreamSealer::Append(Metadata m, std::span<const std::byte> payload, std::span<const std::byte> prefix,
                          std::span<const std::byte> suffix, std::vector<std::byte>& out) {
  SetLengths(m, payload, prefix, suffix);
  // Sent before the first increment, so the peer gets the very nonce this metadata is sealed
  // under.
  if (!nonce_sent_) {
    out.insert(out.end(), nonce_.begin(), nonce_.end());
    nonce_sent_ = true;
  }
  SealInto(key_, nonce_, EncodeMetadata(m), out);
  // One step per seal. Starting at N, a segment with a payload uses N and N + 1, and one without
  // uses N alone. StreamOpener counts alike; a step missed at either end makes the next segment
  // fail to authenticate.
  Increment(nonce_);
  if (m.prefix_len > 0) out.insert(out.end(), prefix.begin(), prefix.end());
  if (!payload.empty()) {
    AppendPayload(key_, nonce_, m, payload, pad_bit_, out);
    Increment(nonce_);
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
}

StreamOpener::Step StreamOpener::Decode(std::span<const std::byte> in, std::optional<uint32_t> now_minute) {
  Step step;
  // Until a first segment has been taken, the nonce is expected in front. After kNeedMore the
  // caller must pass the same bytes again from their start, nonce included.
  const size_t nonce_len = nonce_ ? 0 : kNonceSize;
  const size_t head = nonce_len + kSealedMetadataSize;
  if (in.size() < head) {
    step.need = head;
    return step;
  }
  Nonce nonce;
  if (nonce_) {
    nonce = *nonce_;
  } else {
    std::copy_n(in.begin(), kNonceSize, nonce.begin());
  }
  const auto sealed_meta = in.subspan(nonce_len, kSealedMetadataSize);
  std::optional<std::vector<std::byte>> plain;
  size_t used_key = key_index_.value_or(0);
  if (key_index_) {
    plain = Open(keys_[*key_index_], nonce, sealed_meta);
  } else {
    // Stops at the first key that opens the metadata, leaving its index in used_key. With no
    // candidates, plain stays empty and the step fails as unauthenticated.
    for (size_t i = 0; i < keys_.size() && !plain; ++i) {
      plain = Open(keys_[i], nonce, sealed_meta);
      used_key = i;
    }
  }
  if (!plain) {
    step.status = Step::kError;
    step.auth_failed = true;
    step.err = Error::New("mieru: segment metadata does not authenticate");
    return step;
  }
  auto meta = DecodeMetadata(std::span<const std::byte, kMetadataSize>(plain->data(), kMetadataSize));
  if (!meta) {
    step.status = Step::kError;
    step.err = meta.error();
    return step;
  }
  // One is added on either side instead of subtracted, so a small value cannot wrap below zero. At
  // minute 100, timestamps 99, 100 and 101 pass.
  if (now_minute && (meta->timestamp + 1 < *now_minute || meta->timestamp > *now_minute + 1)) {
    step.status = Step::kError;
    step.err = Error::New("mieru: segment timestamp out of range");
    return step;
  }
  const size_t prefix = IsDataType(meta->type) ? meta->prefix_len : 0;
  const size_t body = meta->payload_len > 0 ? meta->payload_len + kTagSize : 0;
  const size_t total = head + prefix + body + meta->suffix_len;
  // The opened metadata is dropped here and opened again on the next call, when need may have
  // grown from the head to the whole segment.
  if (in.size() < total) {
    step.need = total;
    return step;
  }
  Nonce payload_nonce = nonce;
  Increment(payload_nonce);
  Segment seg{*meta, {}};
  Nonce next = payload_nonce;
  if (body > 0) {
    std::span<const std::byte> sealed = in.subspan(head + prefix, body);
    // Declared outside the branch because sealed is pointed at it and must stay valid until Open
    // has run. It holds the ciphertext and tag side by side, as they were before the spreading.
    std::vector<std::byte> extracted;
    if (IsLowEntropyType(meta->type)) {
      auto decoded = DecodeLowEntropy(sealed.first(meta->payload_len), *meta);
      if (!decoded) {
        step.status = Step::kError;
        step.err = Error::New("mieru: low-entropy payload does not decode");
        return step;
      }
      extracted = std::move(*decoded);
      extracted.insert(extracted.end(), sealed.end() - kTagSize, sealed.end());
      sealed = extracted;
    }
    auto opened = Open(keys_[used_key], payload_nonce, sealed);
    if (!opened) {
      step.status = Step::kError;
      step.auth_failed = true;
      step.err = Error::New("mieru: segment payload does not authenticate");
      return step;
    }
    seg.payload = std::move(*opened);
    Increment(next);
  }
  // The members change only from here on, so an earlier return leaves the key choice and the nonce
  // as they were. The caller then has to remove the consumed bytes, as the next call expects the
  // following segment in front.
  key_index_ = used_key;
  nonce_ = next;
  step.status = Step::kSegment;
  step.consumed = total;
  step.segment = std::move(seg);
  return step;
}

std::vector<std::byte> SealDatagram(const Key& key, const Nonce& nonce, Metadata m, std::span<const std::byte> payload,
                                    std::span<const std::byte> prefix, std::span<const std::byte> suffix,
                                    bool pad_bit) {
  // Must come before EncodeMetadata, since the lengths are sealed with the rest of the metadata.
  SetLengths(m, payload, prefix, suffix);
  std::vector<std::byte> out;
  out.reserve(kNonceSize + kSealedMetadataSize + m.prefix_len + PayloadWireSize(m, payload.size()) + suffix.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  SealInto(key, nonce, EncodeMetadata(m), out);
  if (m.prefix_len > 0) out.insert(out.end(), prefix.begin(), prefix.end());
  // The nonce is not advanced after the metadata, unlike in StreamSealer; OpenDatagram likewise
  // uses it for both.
  AppendPayload(key, nonce, m, payload, pad_bit, out);
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

std::optional<OpenedDatagram> OpenDatagram(std::span<const Key> keys, std::span<const std::byte> datagram,
                                           uint32_t now_minute) {
  if (datagram.size() < kNonceSize + kSealedMetadataSize) return std::nullopt;
  Nonce nonce;
  std::copy_n(datagram.begin(), kNonceSize, nonce.begin());
  const auto sealed_meta = datagram.subspan(kNonceSize, kSealedMetadataSize);
  std::optional<std::vector<std::byte>> plain;
  size_t used = 0;
  // The index outlives the loop to name the key for the payload and the result. If no key fits it
  // equals keys.size(), and the test of plain returns before it is used.
  for (; used < keys.size(); ++used) {
    plain = Open(keys[used], nonce, sealed_meta);
    if (plain) break;
  }
  if (!plain) return std::nullopt;
  auto meta = DecodeMetadata(std::span<const std::byte, kMetadataSize>(plain->data(), kMetadataSize));
  if (!meta || meta->timestamp + 1 < now_minute || meta->timestamp > now_minute + 1) return std::nullopt;
  auto rest = datagram.subspan(kNonceSize + kSealedMetadataSize);
  const size_t prefix = IsDataType(meta->type) ? meta->prefix_len : 0;
  // Must precede the subspan, which is undefined for an offset past the end.
  if (rest.size() < prefix) return std::nullopt;
  rest = rest.subspan(prefix);
  const size_t body = meta->payload_len > 0 ? meta->payload_len + kTagSize : 0;
  // Equality, where the stream side accepts more: there, further bytes belong to the next segment.
  // A payload_len of 100 and a suffix_len of 20 must leave exactly 120 + kTagSize bytes.
  if (rest.size() != body + meta->suffix_len) return std::nullopt;
  OpenedDatagram out{used, Segment{*meta, {}}};
  if (body > 0) {
    std::span<const std::byte> sealed = rest.first(body);
    std::vector<std::byte> extracted;
    if (IsLowEntropyType(meta->type)) {
      auto decoded = DecodeLowEntropy(sealed.first(meta->payload_len), *meta);
      if (!decoded) return std::nullopt;
      // Rebuilds ciphertext and tag in one buffer for Open, as StreamOpener::Decode does.
      extracted = std::move(*decoded);
      extracted.insert(extracted.end(), sealed.end() - kTagSize, sealed.end());
      sealed = extracted;
    }
    auto opened = Open(keys[used], nonce, sealed);
    if (!opened) return std::nullopt;
    out.segment.payload = std::move(*opened);
  }
  return out;
}

}  // namespace ferrox::transport::mieru
