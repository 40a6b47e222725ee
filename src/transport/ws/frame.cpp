/*
 * Writes WebSocket frame headers and turns a received byte stream into payload and control events.
 * Bytes enter through Room and Received, or through Append, and wait in one array until Decode
 * takes them from its front. Next and NextInto both run Decode and differ in where payload is
 * unmasked: inside the receive array or while copying out. TakeDirect serves payload received
 * elsewhere and moves the same frame position forward, so both paths can share one frame.
 */
#include "transport/ws/frame.hpp"

#include <algorithm>
#include <cstring>

#include "common/net/websocket.hpp"

namespace ferrox::transport::ws {

// A payload of 125 bytes needs 2 header bytes, 126 needs 4 and 65536 needs 10. The mask key adds
// 4, which gives the maximum of 14.
size_t FrameHeaderSize(uint64_t payload_len, bool masked) {
  size_t n = payload_len <= 125 ? 2 : payload_len <= 0xFFFF ? 4 : 10;
  return n + (masked ? 4 : 0);
}

size_t PutFrameHeader(std::span<std::byte> out, uint8_t opcode, uint64_t payload_len, bool masked, uint32_t key) {
  size_t n = 0;
  out[n++] = static_cast<std::byte>(0x80 | opcode);
  uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload_len <= 125) {
    out[n++] = static_cast<std::byte>(mask_bit | payload_len);
  } else if (payload_len <= 0xFFFF) {
    out[n++] = static_cast<std::byte>(mask_bit | 126);
    // High byte first: a length of 300 (0x012C) goes out as 0x01, 0x2C after the marker 126.
    out[n++] = static_cast<std::byte>(payload_len >> 8);
    out[n++] = static_cast<std::byte>(payload_len);
  } else {
    out[n++] = static_cast<std::byte>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::byte>(payload_len >> shift);
  }
  if (masked) {
    // Low byte first, the order in which Decode puts the key together again.
    for (int i = 0; i < 4; ++i) out[n++] = static_cast<std::byte>(key >> (8 * i));
  }
  return n;
}

void MaskCopy(uint32_t key, std::span<std::byte> out, std::span<const std::byte> in) {
  common::net::MaskWebSocketCopy(key, out, in);
}

std::span<std::byte> FrameDecoder::Room(size_t want, size_t size) {
  if (off_ == end_) off_ = end_ = 0;
  if (cap_ - end_ < want) {
    const size_t held = end_ - off_;
    // With 100 bytes of capacity, off_ 60, end_ 90 and 40 wanted, only 10 are free at the end, but
    // moving the 30 held bytes to the front frees 70. The ranges may overlap, hence memmove.
    if (cap_ - held >= want) {
      std::memmove(in_.get(), in_.get() + off_, held);
    } else {
      // Not zeroed: only received bytes are ever read from it.
      const size_t cap = std::max(size, held + want);
      auto bigger = std::make_unique_for_overwrite<std::byte[]>(cap);
      // Before the first allocation in_ is null, so nothing may be copied from it.
      if (held > 0) std::memcpy(bigger.get(), in_.get() + off_, held);
      in_ = std::move(bigger);
      cap_ = cap;
    }
    off_ = 0;
    end_ = held;
  }
  return {in_.get() + end_, cap_ - end_};
}

void FrameDecoder::Append(std::span<const std::byte> bytes) {
  auto room = Room(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Received(bytes.size());
}

// At pos_ 5 the key is rotated by one byte, because 5 % 4 is 1. More than left_ bytes would wrap
// the unsigned count.
void FrameDecoder::TakeDirect(std::span<std::byte> data) {
  if (masked_) common::net::MaskWebSocket(KeyAt(pos_), data);
  left_ -= data.size();
  pos_ += data.size();
  if (left_ == 0) in_frame_ = false;
}

Error FrameDecoder::Fail(std::string text) {
  failed_ = Error::New(std::move(text));
  return failed_;
}

Result<FrameDecoder::Event> FrameDecoder::Next(size_t max) {
  auto ev = Decode(max);
  // Uses the key Decode saved, since pos_ has already moved past these bytes.
  if (ev && ev->kind == Event::kData && masked_) common::net::MaskWebSocket(data_key_, ev->data);
  return ev;
}

Result<FrameDecoder::Event> FrameDecoder::NextInto(std::span<std::byte> out) {
  auto ev = Decode(out.size());
  if (!ev || ev->kind != Event::kData) return ev;
  std::span<std::byte> into = out.first(ev->data.size());
  if (masked_) {
    MaskCopy(data_key_, into, ev->data);
  } else {
    std::memcpy(into.data(), ev->data.data(), into.size());
  }
  ev->data = into;
  return ev;
}

Result<FrameDecoder::Event> FrameDecoder::Decode(size_t max) {
  if (failed_) return failed_;
  for (;;) {
    if (in_frame_) {
      // An empty data frame ends here without an event, and decoding goes on with the next header.
      if (left_ == 0) {
        in_frame_ = false;
        continue;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>({left_, Pending(), max}));
      if (n == 0) return Event{};
      std::span<std::byte> data = Held().first(n);
      // Must be taken before pos_ advances, or the key would be rotated for the wrong byte.
      data_key_ = masked_ ? KeyAt(pos_) : 0;
      off_ += n;
      left_ -= n;
      pos_ += n;
      if (left_ == 0) in_frame_ = false;
      Event ev;
      ev.kind = Event::kData;
      ev.data = data;
      return ev;
    }
    // A frame header.
    if (Pending() < 2) return Event{};
    const auto* p = reinterpret_cast<const uint8_t*>(in_.get() + off_);
    bool fin = p[0] & 0x80;
    uint8_t opcode = p[0] & 0x0F;
    bool masked = p[1] & 0x80;
    uint64_t len = p[1] & 0x7F;
    size_t header = 2;
    if (len == 126) {
      header = 4;
    } else if (len == 127) {
      header = 10;
    }
    if (masked) header += 4;
    // Nothing is consumed until the header is complete, so the next call parses it again from its
    // first byte. The reads of length and key below rely on this check.
    if (Pending() < header) return Event{};
    if (p[0] & 0x70) return Fail("websocket: reserved bits set");
    if (masked != server_) return Fail(server_ ? "websocket: unmasked frame from client" : "websocket: masked frame from server");
    if (len == 126) {
      len = (uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) return Fail("websocket: invalid frame length");
    }
    uint32_t key = 0;
    if (masked) {
      const uint8_t* k = p + header - 4;
      key = uint32_t{k[0]} | (uint32_t{k[1]} << 8) | (uint32_t{k[2]} << 16) | (uint32_t{k[3]} << 24);
    }
    if (opcode >= 0x8) {
      if (!fin || len > 125) return Fail("websocket: invalid control frame");
      if (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) return Fail("websocket: unknown opcode");
      // A control frame is delivered whole. Waiting here, before unmasking, keeps a partly
      // received payload from being unmasked twice.
      if (Pending() < header + len) return Event{};
      Event ev;
      ev.kind = Event::kControl;
      ev.opcode = opcode;
      std::span<std::byte> payload = Held().subspan(header, static_cast<size_t>(len));
      if (masked) common::net::MaskWebSocket(key, payload);
      ev.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
      off_ += header + static_cast<size_t>(len);
      // in_message_ stays as it was, so a ping may come between the fragments of a message.
      return ev;
    }
    if (opcode == kOpContinuation) {
      if (!in_message_) return Fail("websocket: continuation without a message");
    } else if (opcode == kOpText || opcode == kOpBinary) {
      if (in_message_) return Fail("websocket: new message inside a fragmented one");
    } else {
      return Fail("websocket: unknown opcode");
    }
    if (len > max_payload_) return Fail(fmt::format("websocket: frame of {} bytes over the limit", len));
    // A text frame without the final bit opens a message, and a continuation with it closes the
    // message.
    in_message_ = !fin;
    off_ += header;
    in_frame_ = true;
    opcode_ = opcode;
    left_ = len;
    pos_ = 0;
    masked_ = masked;
    key_ = key;
  }
}

}  // namespace ferrox::transport::ws
