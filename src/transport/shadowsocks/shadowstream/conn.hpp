// The Shadowsocks stream-cipher stream and datagram formats. Stream, each direction: a random IV,
// then everything XORed with one continuous keystream. Datagram: a fresh IV, then the plaintext
// XORed with a fresh keystream. There is no framing, so the stream half needs no frame base: a
// read XORs in the caller's buffer, a write XORs into a pooled buffer.
#pragma once

#include <array>

#include "common/frame/framed_packet_conn.hpp"
#include "common/net/layer_conn.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"

namespace ferrox::transport::shadowsocks::shadowstream {

// "short packet": a datagram shorter than its IV.
const Error& ErrShortPacket();

// Writes a fresh IV and the plaintext XORed with its keystream into `dst`; "short buffer" when it
// does not fit.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& cipher);
// Decrypts in place after the IV; returns that part of `datagram`.
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> datagram, const Cipher& cipher);

class Conn final : public common::net::LayerConn {
 public:
  Conn(common::net::ConnPtr inner, CipherPtr cipher) : LayerConn(std::move(inner)), cipher_(std::move(cipher)) {}

  // Our IV, drawn on the first call and sent with the first write (callers that need it before
  // writing, such as the protocol plugins above, ask here).
  Result<std::span<const std::byte>> ObtainWriteIV();
  // The peer's IV, read from the connection on the first call.
  Task<Result<std::span<const std::byte>>> ObtainReadIV();

  // Reads once and decrypts in place; bytes that come with an error are decrypted and passed on.
  Task<IoResult> Read(std::span<std::byte> buf) override;
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;

 private:
  CipherPtr cipher_;
  StreamPtr reader_, writer_;
  std::array<std::byte, 32> read_iv_{}, write_iv_{};
  size_t read_iv_have_ = 0;  // bytes of the peer's IV read so far (a cut read keeps them)
  bool write_iv_drawn_ = false;
  Error write_err_;
};

class PacketConn final : public common::frame::FramedPacketConn {
 public:
  PacketConn(common::net::packet::EnhancePacketConnPtr inner, CipherPtr cipher)
      : FramedPacketConn(std::move(inner)), cipher_(std::move(cipher)) {}

 protected:
  Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext) override {
    return shadowstream::Pack(dst, plaintext, *cipher_);
  }
  Result<std::span<std::byte>> Unpack(std::span<std::byte> datagram) override {
    return UnpackInplace(datagram, *cipher_);
  }

 private:
  CipherPtr cipher_;
};

}  // namespace ferrox::transport::shadowsocks::shadowstream
