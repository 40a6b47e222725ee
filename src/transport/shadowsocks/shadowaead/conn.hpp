// The Shadowsocks AEAD stream and datagram formats on the shared framed-codec base.
//
// Stream, each direction: a random salt, then chunks of [sealed 2-byte big-endian length | tag]
// [sealed payload | tag], the nonce a little-endian counter advanced after every seal and open.
// Datagram: a fresh salt, then the whole plaintext sealed with the all-zero nonce.
//
// The codec never looks into the plaintext: callers add and strip the SOCKS5 target address.
#pragma once

#include "common/frame/framed_conn.hpp"
#include "common/frame/framed_packet_conn.hpp"
#include "transport/shadowsocks/shadowaead/cipher.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

// The most payload one chunk carries; also the mask of the length field.
inline constexpr size_t kPayloadSizeMask = 0x3FFF;

// "zero chunk": a chunk of length 0 was read. Reading may go on with the next chunk.
const Error& ErrZeroChunk();
// "short packet": a datagram shorter than its salt and tag.
const Error& ErrShortPacket();

// Seals `plaintext` into `dst` as one datagram; returns the filled part. "short buffer" when it
// does not fit.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& cipher);
// Opens `datagram` into `dst` (which may be the datagram's own bytes after the salt); returns the
// plaintext at the start of `dst`.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> datagram,
                                    const Cipher& cipher);

class Conn final : public common::frame::FramedConn {
 public:
  Conn(common::net::ConnPtr inner, CipherPtr cipher);
  // Sends a chunk of length 0 (the sealed length alone), which protocols that reuse a stream for
  // several requests send to end one. Fails before the first write has sent the salt.
  Task<IoResult> WriteZeroChunk();

 protected:
  Result<std::unique_ptr<common::frame::FrameOpener>> MakeOpener(std::span<const std::byte> salt) override;
  Result<std::unique_ptr<common::frame::FrameSealer>> MakeSealer(std::span<std::byte> salt) override;
  bool Recoverable(const Error& err) const override { return err.Is(ErrZeroChunk()); }

 private:
  CipherPtr cipher_;
  common::frame::FrameSealer* sealer_ = nullptr;  // owned by the base once the first write made it
};

std::shared_ptr<Conn> NewConn(common::net::ConnPtr inner, CipherPtr cipher);

class PacketConn final : public common::frame::FramedPacketConn {
 public:
  PacketConn(common::net::packet::EnhancePacketConnPtr inner, CipherPtr cipher)
      : FramedPacketConn(std::move(inner)), cipher_(std::move(cipher)) {}

 protected:
  Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext) override {
    return shadowaead::Pack(dst, plaintext, *cipher_);
  }
  Result<std::span<std::byte>> Unpack(std::span<std::byte> datagram) override;

 private:
  CipherPtr cipher_;
};

}  // namespace ferrox::transport::shadowsocks::shadowaead
