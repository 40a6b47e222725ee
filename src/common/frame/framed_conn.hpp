// FramedConn: the shared base of the framed, encrypted stream codecs (Shadowsocks AEAD, and later
// VMess, Snell, the VLESS encryption layer, Sudoku). A protocol supplies its frame layout and its
// per-direction operations (the "frame table" below: make the reading and writing state from a
// prefix, open a header, open a body, seal a frame); the base does the buffering, once for all:
//
// - Partial frames stay in the object. Every byte read from the wrapped connection goes into the
//   reading state's own buffer and is decoded there, so a read cut by a deadline or a cancellation
//   loses nothing: the next read goes on where the cut one stopped. The buffer comes from the pool
//   and goes back whenever no partial frame or undelivered plaintext is left.
// - Frames are sealed in place. Write copies the payload once into a pooled buffer laid out as
//   header | payload | trailer, seals there and hands several frames to one write of the wrapped
//   connection. WriteBuffer seals a buffer that has the headroom this layer asks for
//   (FrontHeadroom, RearHeadroom) without copying it at all.
// - Errors that break the stream (a failed tag, a failed write) are final: every later call
//   returns the same error. A protocol may mark a header error as recoverable (the Shadowsocks zero
//   chunk), after which reading goes on with the next frame.
//
// One reading task and one writing task may use a connection at once; the halves share nothing
// but the wrapped connection. Close goes to the wrapped connection and may come from any thread.
#pragma once

#include <memory>
#include <vector>

#include "base/result.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/layer_conn.hpp"

namespace ferrox::common::frame {

// The layout of one direction's frames.
struct FrameLayout {
  size_t prefix = 0;       // bytes sent once before the first frame (salt, IV); 0: none
  size_t header = 0;       // bytes before each payload
  size_t trailer = 0;      // bytes after each payload
  size_t max_payload = 0;  // the most payload one frame carries
};

// The reading state of one direction, made from the peer's prefix.
class FrameOpener {
 public:
  virtual ~FrameOpener() = default;
  // Checks and decodes a header in place; returns the number of body bytes that follow it
  // (ciphertext and tag). An error is final unless the protocol's Recoverable says otherwise.
  virtual Result<size_t> OpenHeader(std::span<std::byte> header) = 0;
  // Checks and decodes a body in place; returns the plaintext, a part of `body`.
  virtual Result<std::span<std::byte>> OpenBody(std::span<std::byte> body) = 0;
};

// The writing state of one direction.
class FrameSealer {
 public:
  virtual ~FrameSealer() = default;
  // Seals one frame in place: `frame` is header | payload (`n` bytes) | trailer, as laid out by the
  // protocol's FrameLayout.
  virtual void Seal(std::span<std::byte> frame, size_t n) = 0;
};

class FramedConn : public net::LayerConn {
 public:
  FramedConn(net::ConnPtr inner, FrameLayout read_layout, FrameLayout write_layout);
  ~FramedConn() override;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Task<Error> WriteBuffer(buf::Buffer& buffer) override;
  // CloseWrite half-closes the wrapped connection (frames carry no end marker); "not offered" when
  // it does not offer one either, so that HalfClose looks further down.
  size_t FrontHeadroom() const override { return write_.header + inner_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return write_.trailer + inner_->RearHeadroom(); }

  // Hands over what reading holds and has not delivered: decrypted bytes, then bytes read from the
  // wrapped connection past the last frame opened. For a layer above that goes on reading the
  // wrapped connection itself; from the reading task, with no Read in flight.
  std::vector<std::byte> TakePending();

 protected:
  // The frame table a protocol fills in.
  // The reading state, from the peer's prefix (read_layout.prefix bytes).
  virtual Result<std::unique_ptr<FrameOpener>> MakeOpener(std::span<const std::byte> prefix) = 0;
  // The writing state; its prefix (write_layout.prefix bytes) goes into `prefix`.
  virtual Result<std::unique_ptr<FrameSealer>> MakeSealer(std::span<std::byte> prefix) = 0;
  // Whether reading may go on after this header error.
  virtual bool Recoverable(const Error& err) const { return false; }


 private:
  // Hands out pending plaintext and decodes the complete frames the receive buffer holds into
  // `out`; returns the bytes delivered and the error that stopped decoding.
  IoResult Drain(std::span<std::byte> out);
  // Bytes the receive buffer must still get before the next decoding step can run.
  size_t Missing() const;
  // Reads once from the wrapped connection into the receive buffer.
  Task<Error> Fill();

  const FrameLayout read_;
  const FrameLayout write_;

  // Reading: raw bytes [raw_begin_, raw_end_) of rx_, plaintext [plain_begin_, plain_end_) not yet
  // handed out, the body length of a header already opened.
  std::unique_ptr<FrameOpener> opener_;
  buf::PooledBuffer rx_;
  size_t raw_begin_ = 0, raw_end_ = 0, plain_begin_ = 0, plain_end_ = 0;
  bool have_header_ = false;
  size_t body_ = 0;
  Error read_err_;      // final
  Error deferred_err_;  // a decode error met after some bytes were delivered: the next read's
  Error fill_err_;      // a read error that came with bytes: returned once they are decoded

  // Writing.
  std::unique_ptr<FrameSealer> sealer_;
  Error write_err_;  // final
};

}  // namespace ferrox::common::frame
