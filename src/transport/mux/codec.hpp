// What the multiplexer session understands of a flavour's frames, and the interface each flavour's
// codec implements. The session (session.hpp) runs streams, windows and lifetimes once; a codec
// only turns bytes into Frames and back, so that every flavour shares the same stream logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace ferrox::transport::mux {

// Stream flags a frame may carry, whatever its flavour calls them.
enum FrameFlag : uint8_t {
  kFlagSyn = 0x01,  // opens the stream
  kFlagAck = 0x02,  // the acceptor took the stream
  kFlagFin = 0x04,  // the sender writes no more (with a flavour without half-close: has closed)
  kFlagRst = 0x08,  // the stream ends at once in both directions
};

enum class FrameKind : uint8_t {
  kStream,    // on a stream: flags, and data or a window change
  kPing,      // keep-alive probe; `value` is echoed
  kPingAck,   // answer to a kPing carrying its `value`
  kGoAway,    // no new streams; `value` is the flavour's reason code
  kNop,       // keep-alive that wants no answer
  kSettings,  // the peer's connection settings, answered with EncodeSettingsAck; with a window
              // (kAbsolute) the peer's new initial window for every stream, open or to come
};

// How a window frame moves the limit up to which the receiver of the frame may send.
enum class WindowForm : uint8_t {
  kNone,      // the frame changes no window
  kAbsolute,  // the limit becomes `window` (the peer's consumed count plus its buffer)
  kDelta,     // the limit grows by `window`
};

struct Frame {
  FrameKind kind = FrameKind::kStream;
  uint8_t flags = 0;
  uint32_t id = 0;
  WindowForm window_form = WindowForm::kNone;
  uint32_t window = 0;
  uint64_t value = 0;
  std::span<const std::byte> payload;  // into the decoder's input
};

// One decode step over the bytes at hand.
struct DecodeResult {
  enum Status : uint8_t { kFrame, kNeedMore, kError } status = kNeedMore;
  size_t consumed = 0;  // with kFrame: header and payload
  size_t need = 0;      // with kNeedMore: the whole frame's size once known, else the header's
  Error err;            // with kError: the session must end
  Frame frame;          // with kFrame
};

// A decode that ends the session with `text`.
inline DecodeResult DecodeFailure(std::string text) {
  return {DecodeResult::kError, 0, 0, Error::New(std::move(text))};
}

// A receive window as the session keeps it, for a codec that decides when to grant more.
struct RecvWindow {
  uint32_t read = 0;         // bytes the application consumed, modulo 2^32
  uint32_t granted = 0;      // the limit the peer was last told (it may send up to it)
  uint32_t last_told = 0;    // `read` when the peer was last told
  bool told_once = false;
};

class Codec {
 public:
  virtual ~Codec() = default;

  // Decodes the frame at the front of `in`, never reading past it. A frame that announces more
  // than MaxWireFrame() bytes is an error, so a bad length cannot make the reader grow its buffer.
  virtual DecodeResult Decode(std::span<const std::byte> in) const = 0;

  // Each encoder appends one whole frame to `out`.
  virtual void EncodeOpen(uint32_t id, std::vector<std::byte>& out) const = 0;
  // An acceptor's answer to an open; flavours without one append nothing.
  virtual void EncodeAccept(uint32_t id, std::vector<std::byte>& out) const = 0;
  virtual void EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const = 0;
  // Data frames built in place, where the flavour's data frame is a header and the data as it is:
  // the header's size (0: not offered, data is framed by EncodeData only), and the header of a
  // frame of `size` data bytes, written at `at`.
  virtual size_t DataHeaderSize() const { return 0; }
  virtual void PutDataHeader(uint32_t id, size_t size, std::byte* at) const {}
  virtual void EncodeFin(uint32_t id, std::vector<std::byte>& out) const = 0;
  // Flavours without a reset close the stream their own way (smux: FIN).
  virtual void EncodeReset(uint32_t id, std::vector<std::byte>& out) const = 0;
  virtual void EncodeKeepAlive(uint64_t value, std::vector<std::byte>& out) const = 0;
  virtual void EncodePingAck(uint64_t value, std::vector<std::byte>& out) const = 0;
  // The answer to a kSettings frame; flavours without settings append nothing.
  virtual void EncodeSettingsAck(std::vector<std::byte>& out) const {}
  virtual void EncodeGoAway(uint32_t code, std::vector<std::byte>& out) const = 0;
  // After the application consumed bytes: appends a window frame when the flavour's rule says
  // the peer should hear of it, updating `w`. Flavours without windows append nothing.
  virtual void MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const = 0;

  // Largest whole frame (header and payload) the decoder accepts.
  virtual size_t MaxWireFrame() const = 0;
  // Largest data payload a frame carries.
  virtual size_t MaxFrame() const = 0;
  // Whether each stream has a window (else back-pressure is the session buffer's).
  virtual bool Windowed() const = 0;
  // The window each side assumes for the other before hearing of it.
  virtual uint32_t InitialWindow() const = 0;
  // The window this end gives each stream it receives on, when its flavour lets it say so at the
  // start of the session; else the assumed one.
  virtual uint32_t ReceiveWindow() const { return InitialWindow(); }
  // Whether FIN ends only the sender's direction (else it closes the whole stream).
  virtual bool HalfClose() const = 0;
  // Whether an acceptor acknowledges each open (yamux's ACK).
  virtual bool AcknowledgesOpen() const = 0;
  // The first stream id the dialing side uses; ids then grow by 2.
  virtual uint32_t FirstClientId() const = 0;
};

}  // namespace ferrox::transport::mux
