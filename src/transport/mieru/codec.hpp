// One mieru underlay (a TCP connection) as a flavour of the multiplexer core: each mieru session
// is one multiplexed stream. Opens, data and closes become sealed segments; over TCP there are no
// windows, acknowledgements or heartbeats (the receiver takes acks and ignores them). The codec
// is stateful, unlike the other flavours': each direction counts its nonce up per seal, so the
// core's encoders (called in wire order under its outgoing-buffer lock) and its decoder (called
// once per segment by the reading task) each own one side of that state.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/net/conn.hpp"
#include "transport/mieru/pattern.hpp"
#include "transport/mieru/segment.hpp"
#include "transport/mux/codec.hpp"

namespace ferrox::transport::mieru {

// What this side's traffic pattern asks of what it sends.
struct Shaping {
  int max_prefix = 0;  // data segments' padding before the payload
  int max_suffix = 0;  // padding after every segment
  NonceType nonce_type = kNonceRandom;
  int nonce_min = 0;
  int nonce_max = 0;
  std::vector<std::vector<std::byte>> fixed_nonces;
  // Over UDP the nonce is shaped in every datagram, not only in an underlay's first.
  bool shape_every_datagram = false;
  // Data sent spread out at low entropy (mode 1..4; 0: off), with this mask rotation. Only ever
  // on when the pattern asks, as older peers refuse such data.
  uint8_t low_entropy_mode = 0;
  uint8_t low_entropy_rotation = 0;
  // Session segments (opens and closes) written in several pieces, with a pause of up to this
  // many milliseconds after each; nullopt: written whole.
  std::optional<int> tcp_fragment_sleep_ms;

  // The pattern's values; absent fields take this build's own defaults (no prefix, a suffix of
  // up to 255 bytes, random nonces).
  static Shaping From(const std::optional<TrafficPattern>& pattern);
  // A fresh nonce for `username`: random, shaped (unless `shaped` is false), then the user hint.
  Nonce NewNonce(std::string_view username, bool shaped = true) const;
};

// Random bytes, a random count of them up to `max` (none when `max` is not positive).
std::vector<std::byte> RandomPadding(int max);
// Segment types only a client sends, and those only a server sends: one of the other side's kind
// arriving is a fault that closes its session.
bool SentByClient(uint8_t type);
bool SentByServer(uint8_t type);

// The current minute at the receiver, for the metadata timestamp check and for what we send.
uint32_t CurrentMinute();

// Payload bytes an underlay has moved each way.
struct Traffic {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
};

// Where on the stream the session segments lie, for a writer that cuts them up: the codec adds
// each one's place as it encodes it, in stream order.
struct SessionSegmentPlaces {
  std::mutex mu;
  std::deque<std::pair<uint64_t, size_t>> places;  // stream offset, length
};

// Writes every session segment in pieces: a piece of a segment of L bytes is between
// floor(sqrt(L)) + 1 and max(that, L/2) bytes, and a random pause of up to `max_sleep_ms` follows
// it. Everything else passes whole.
common::net::ConnPtr NewFragmentingConn(common::net::ConnPtr inner, std::shared_ptr<SessionSegmentPlaces> places,
                                        int max_sleep_ms);

class UnderlayCodec final : public mux::Codec {
 public:
  // `key` seals both directions; `username` goes into our nonce's hint.
  UnderlayCodec(bool client, const Key& key, std::string_view username, Shaping shaping);

  mux::DecodeResult Decode(std::span<const std::byte> in) const override;
  void EncodeOpen(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeAccept(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const override;
  // closeSessionResponse when the peer asked to close `id`, else closeSessionRequest.
  void EncodeFin(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeReset(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeKeepAlive(uint64_t, std::vector<std::byte>&) const override {}
  void EncodePingAck(uint64_t, std::vector<std::byte>&) const override {}
  void EncodeGoAway(uint32_t, std::vector<std::byte>&) const override {}
  void MaybeGrant(uint32_t, mux::RecvWindow&, std::vector<std::byte>&) const override {}
  size_t MaxWireFrame() const override;
  size_t MaxFrame() const override;
  bool Windowed() const override { return false; }
  uint32_t InitialWindow() const override { return 0; }
  bool HalfClose() const override { return false; }
  // A repeated open is ignored, as the protocol says.
  bool AcknowledgesOpen() const override { return false; }
  uint32_t FirstClientId() const override { return 1; }
  const std::shared_ptr<Traffic>& traffic() const { return traffic_; }
  // Set when this side cuts up its session segments (the shaping asks for it).
  const std::shared_ptr<SessionSegmentPlaces>& session_places() const { return places_; }

 private:
  void Append(Metadata m, std::span<const std::byte> payload, std::vector<std::byte>& out) const;
  uint32_t NextSeq(uint32_t id, bool forget) const;

  const bool client_;
  const Shaping shaping_;
  const std::shared_ptr<Traffic> traffic_ = std::make_shared<Traffic>();
  const std::shared_ptr<SessionSegmentPlaces> places_;
  mutable uint64_t encoded_ = 0;  // bytes encoded so far; by the encoders only
  // The sending side: touched only by the encoders, which the core serialises.
  mutable StreamSealer sealer_;
  mutable std::unordered_map<uint32_t, uint32_t> next_seq_;
  // The receiving side: touched only by the reading task.
  mutable StreamOpener opener_;
  mutable std::vector<std::byte> payload_;  // the last segment's plaintext, which a frame points into
  // Sessions the peer asked to close, and (a server's) sessions whose client sent low-entropy
  // data, shared by both sides.
  mutable std::mutex close_mu_;
  mutable std::unordered_set<uint32_t> close_requested_;
  mutable std::unordered_set<uint32_t> low_entropy_peers_;
};

}  // namespace ferrox::transport::mieru
