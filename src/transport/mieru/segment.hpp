// mieru segments on a stream underlay: 32 bytes of sealed metadata, then (data and ack types) a
// prefix of padding, the sealed payload and a suffix of padding. Each direction sends its
// starting nonce once, in front of its first segment, and counts it up by one per seal.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "transport/mieru/crypto.hpp"

namespace ferrox::transport::mieru {

enum ProtocolType : uint8_t {
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
  kDataClientToServerLowEntropy = 10,
  kDataServerToClientLowEntropy = 11,
};

inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr size_t kMaxSessionPayload = 1024;
inline constexpr size_t kMaxStreamFragment = 32768;

bool IsSessionType(uint8_t type);
// Data and ack types, low-entropy data included.
bool IsDataType(uint8_t type);
bool IsLowEntropyType(uint8_t type);

struct Metadata {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // minutes since the epoch
  uint32_t session_id = 0;
  uint32_t seq = 0;
  uint8_t status = 0;      // session types
  uint32_t unack = 0;      // data and ack types
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t prefix_len = 0;
  uint16_t payload_len = 0;
  uint8_t suffix_len = 0;
  // Low-entropy data types only: the payload length above is the encoded body's.
  uint8_t low_entropy_mode = 0;  // 1..4: 4..7 body bytes per 8-byte chunk
  uint32_t half_mask = 0;
  uint16_t extracted_len = 0;  // the body's length before encoding
  uint8_t rotation = 0;        // 1..15 right by that per chunk, 16·k left by k

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

std::array<std::byte, kMetadataSize> EncodeMetadata(const Metadata& m);
// Fails for a type outside 2..11, for a payload length above the limit of its type, and for
// low-entropy fields that do not fit together.
Result<Metadata> DecodeMetadata(std::span<const std::byte, kMetadataSize> in);

// The sealed body of a low-entropy payload from its encoding: each 8-byte chunk gives up the bits
// at the one-bits of its mask, and every other bit must be the one padding bit chunk 0 shows.
// nullopt when the padding does not agree or the lengths do not fit.
std::optional<std::vector<std::byte>> DecodeLowEntropy(std::span<const std::byte> encoded, const Metadata& m);
// The reverse: each chunk of the body's bits goes to the one-bits of its mask, every other bit
// is `pad_bit`.
std::vector<std::byte> EncodeLowEntropy(std::span<const std::byte> body, const Metadata& m, bool pad_bit);
// The bytes a payload of `payload` plaintext bytes takes on the wire under `m`'s type and mode.
size_t PayloadWireSize(const Metadata& m, size_t payload);
// The most plaintext whose low-entropy encoding (mode 1..4) fits `room` bytes.
size_t LowEntropyPiece(size_t room, uint8_t mode);
// A half-mask with as many one-bits as `mode` (1..4) asks, at random places.
uint32_t RandomHalfMask(uint8_t mode);

// One direction's sending side.
class StreamSealer {
 public:
  // `first_nonce` is sent in front of the first segment.
  StreamSealer(const Key& key, const Nonce& first_nonce) : key_(key), nonce_(first_nonce) {}
  // Appends one segment; the metadata's payload and padding lengths are taken from the spans.
  // A low-entropy data segment's payload is spread by the metadata's mode, half-mask and rotation.
  void Append(Metadata m, std::span<const std::byte> payload, std::span<const std::byte> prefix,
              std::span<const std::byte> suffix, std::vector<std::byte>& out);
  // The bit every unused place of a low-entropy chunk carries: one choice per sending side.
  void SetPadBit(bool bit) { pad_bit_ = bit; }

 private:
  Key key_;
  Nonce nonce_;
  bool nonce_sent_ = false;
  bool pad_bit_ = false;
};

struct Segment {
  Metadata meta;
  std::vector<std::byte> payload;
};

// One direction's receiving side. It tries its candidate keys on the first segment (a server: every
// user's three slot keys) and keeps the one that authenticates.
class StreamOpener {
 public:
  explicit StreamOpener(std::vector<Key> candidates) : keys_(std::move(candidates)) {}

  struct Step {
    enum Status : uint8_t { kSegment, kNeedMore, kError } status = kNeedMore;
    size_t consumed = 0;  // with kSegment
    size_t need = 0;      // with kNeedMore: bytes wanted in all (known so far)
    Segment segment;      // with kSegment
    Error err;            // with kError: the connection is to be dropped
    bool auth_failed = false;  // with kError: no key authenticated the metadata
  };
  // Decodes the segment at the front of `in`; nothing changes unless a whole segment is taken.
  // With `now_minute`, a timestamp more than one minute away is an error.
  Step Decode(std::span<const std::byte> in, std::optional<uint32_t> now_minute = std::nullopt);

  // The index of the key that authenticated the first segment, once known.
  std::optional<size_t> KeyIndex() const { return key_index_; }

 private:
  std::vector<Key> keys_;
  std::optional<size_t> key_index_;
  std::optional<Nonce> nonce_;
};

// One segment per datagram: the datagram's own nonce in front, and the metadata and the payload
// both sealed under that same nonce.
inline constexpr size_t kDatagramOverhead = kNonceSize + kSealedMetadataSize + kTagSize;
// A low-entropy data type spreads the payload as StreamSealer does, with `pad_bit` in every unused
// place.
std::vector<std::byte> SealDatagram(const Key& key, const Nonce& nonce, Metadata m, std::span<const std::byte> payload,
                                    std::span<const std::byte> prefix, std::span<const std::byte> suffix,
                                    bool pad_bit = false);

struct OpenedDatagram {
  size_t key = 0;  // index of the key that authenticated it
  Segment segment;
};
// Opens a datagram with the first of `keys` that authenticates its metadata. nullopt for anything
// wrong (short, no key, bad metadata, a timestamp more than a minute from `now_minute`, lengths
// that do not add up to the datagram's exactly): the caller drops it without a word.
std::optional<OpenedDatagram> OpenDatagram(std::span<const Key> keys, std::span<const std::byte> datagram,
                                           uint32_t now_minute);

}  // namespace ferrox::transport::mieru
