// WebSocket framing (RFC 6455) as the carrier uses it: a push decoder that turns received bytes into
// payload and control frames while keeping every partial header in the object (a read cut short by
// a deadline loses nothing), and the writer of frame headers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ferrox::transport::ws {

inline constexpr uint8_t kOpContinuation = 0x0;
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpBinary = 0x2;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xA;

// The largest frame header: 2 bytes, 8 length bytes and a 4-byte mask key.
inline constexpr size_t kMaxFrameHeader = 14;

// Writes the header of one final frame with `opcode` and `payload_len` into `out` (at least
// kMaxFrameHeader bytes) and returns its size; `masked` adds the key (taken in little-endian byte
// order, as MaskWebSocket applies it).
size_t PutFrameHeader(std::span<std::byte> out, uint8_t opcode, uint64_t payload_len, bool masked, uint32_t key);
// The size PutFrameHeader writes.
size_t FrameHeaderSize(uint64_t payload_len, bool masked);
// Copies `in` to `out` (as long) masked with `key` (as MaskWebSocket applies it), in one pass.
void MaskCopy(uint32_t key, std::span<std::byte> out, std::span<const std::byte> in);

class FrameDecoder {
 public:
  // `server`: frames come from a client and must be masked; else they must not be. Payloads over
  // `max_payload` end the stream.
  FrameDecoder(bool server, uint64_t max_payload) : server_(server), max_payload_(max_payload) {}

  struct Event {
    enum Kind { kNeedMore, kData, kControl } kind = kNeedMore;
    // kData: unmasked message bytes, valid until the next call; kControl: the control opcode.
    std::span<std::byte> data;
    uint8_t opcode = 0;
    std::string payload;  // kControl: the whole (unmasked) control payload
  };

  // Room to receive into, at least `want` bytes: the free end of the receive array, after moving
  // what it holds to the front if the end is short; an array that is still too small is replaced by
  // one of `size` bytes (or of what it holds and `want`, if more). Commit what was received with
  // Received.
  std::span<std::byte> Room(size_t want, size_t size = 0);
  void Received(size_t n) { end_ += n; }
  // Copies bytes in (for callers that hold them elsewhere).
  void Append(std::span<const std::byte> bytes);
  // Bytes received and not yet decoded.
  size_t Pending() const { return end_ - off_; }
  // Gives the receive array back when it holds nothing (the next Room takes one again).
  void Release() {
    if (off_ == end_) {
      in_.reset();
      cap_ = off_ = end_ = 0;
    }
  }
  // Payload bytes the current data frame still has when no received bytes are held (else 0): the
  // caller may receive them into its own buffer and hand them over with TakeDirect.
  uint64_t DirectPayload() const { return in_frame_ && Pending() == 0 ? left_ : 0; }
  // Takes `data`, the next payload bytes of the frame (at most DirectPayload()), unmasking them in
  // place.
  void TakeDirect(std::span<std::byte> data);
  // True between messages with nothing held: the stream may end here.
  bool Idle() const { return !in_frame_ && !in_message_ && Pending() == 0; }

  // Decodes the next event from the bytes held: message bytes (at most `max` of them, unmasked in
  // place), a whole control frame, or kNeedMore. A protocol fault is returned as an error and is
  // final.
  Result<Event> Next(size_t max);
  // As Next(out.size()), but message bytes are unmasked as they are copied into `out` (one pass
  // over them), and the event's data is the span of `out` it filled.
  Result<Event> NextInto(std::span<std::byte> out);

 private:
  // Next with message bytes still as received; `data_key_` is the key that unmasks them.
  Result<Event> Decode(size_t max);
  Error Fail(std::string text);
  // The key as it applies from payload byte `pos` on.
  uint32_t KeyAt(uint64_t pos) const {
    const uint32_t shift = 8 * static_cast<uint32_t>(pos % 4);
    return shift ? (key_ >> shift) | (key_ << (32 - shift)) : key_;
  }

  std::span<std::byte> Held() { return {in_.get() + off_, end_ - off_}; }

  const bool server_;
  const uint64_t max_payload_;
  // Received bytes: [off_, end_) of `in_` (`cap_` bytes) wait to be decoded.
  std::unique_ptr<std::byte[]> in_;
  size_t cap_ = 0, off_ = 0, end_ = 0;
  // The frame whose payload is being read.
  bool in_frame_ = false;
  uint8_t opcode_ = 0;
  uint64_t left_ = 0;
  uint64_t pos_ = 0;  // payload bytes of the frame already handed out
  bool masked_ = false;
  uint32_t key_ = 0;
  uint32_t data_key_ = 0;
  bool in_message_ = false;  // a fragmented data message is open
  Error failed_;
};

}  // namespace ferrox::transport::ws
