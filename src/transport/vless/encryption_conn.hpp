// The record layer of the VLESS encryption layer: after the handshake (encryption.hpp) both
// directions carry AEAD records dressed as TLS 1.3 application data,
//
//   0x17 0x03 0x03 | length L (2, plaintext + 16, 17 to 17000) | seal(plaintext, aad = header)
//
// each direction with its own key, derived by BLAKE3 from the connection's united key material
// with a context that the handshake fixes. The nonce is a 12-byte big-endian counter advanced
// before each use; the record sealed with the wrapped counter (all 0xFF before it) rekeys its
// direction, the whole record being the next context, so a nonce never repeats under one key.
//
// In "random" mode an XorConn beneath the records masks every record header with an AES-256-CTR
// stream, so that no fixed byte is left on the wire; bodies pass unmasked (they look random
// already).
//
// One reading task and one writing task may use a connection at once; each owns its direction's
// state and neither locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "base/result.hpp"
#include "common/frame/aead.hpp"
#include "common/frame/framed_conn.hpp"
#include "common/net/wrapper_conn.hpp"

namespace ferrox::transport::vless::encryption {

using Bytes = std::vector<std::byte>;

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxRecordPayload = 8192;
inline constexpr size_t kMinRecordLength = 17;
inline constexpr size_t kMaxRecordLength = 17000;

// "invalid header".
const Error& ErrInvalidHeader();

// The record length L of a header. Fails with "invalid header: <bytes>" when the first three
// bytes are not 0x17 0x03 0x03 or L lies outside 17 to 17000; `length` is L all the same (0 when
// the first three bytes differ), which the masking walk relies on.
struct DecodedHeader {
  size_t length = 0;
  Error err;
};
DecodedHeader DecodeHeader(std::span<const std::byte, kHeaderSize> header);

// Whether the processor seals AES-GCM in hardware: a client's default cipher.
bool HardwareAES();

// One direction's AEAD: AES-256-GCM or ChaCha20-Poly1305 keyed by BLAKE3 (key derivation mode,
// `context` as the context string, `material` as key material), with its nonce counter.
class AeadState {
 public:
  AeadState(std::span<const std::byte> context, std::span<const std::byte> material, bool use_aes);

  // Seals buf's first n bytes in place, the tag behind them, under the next counter nonce.
  void Seal(std::span<std::byte> buf, size_t n, std::span<const std::byte> aad = {});
  // Opens `buf` (ciphertext and tag) in place under the next counter nonce.
  bool Open(std::span<std::byte> buf, std::span<const std::byte> aad = {});
  // The same under the fixed all-0xFF nonce; the counter is left alone.
  void SealFixed(std::span<std::byte> buf, size_t n);
  bool OpenFixed(std::span<std::byte> buf);
  // The counter is all 0xFF: the next seal or open uses the wrapped nonce.
  bool Exhausted() const;
  bool UseAES() const { return use_aes_; }

 private:
  std::span<const std::byte> Next();

  common::frame::AeadPtr aead_;
  std::array<std::byte, 12> nonce_{};
  bool use_aes_;
};

// The AES-256-CTR mask stream of `material` (through BLAKE3 with context "VLESS") and `iv`.
class MaskStream {
 public:
  MaskStream(std::span<const std::byte> material, std::span<const std::byte, 16> iv);
  ~MaskStream();
  MaskStream(const MaskStream&) = delete;
  MaskStream& operator=(const MaskStream&) = delete;
  // XORs the next bytes of the stream over `data`.
  void Apply(std::span<std::byte> data);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Masks record headers in both directions ("random" mode). Each direction lets its first `skip`
// bytes pass (a hello or an IV that is not a record), then masks the 5 header bytes of each
// record and lets its body pass. Only header bytes consume the stream, so any split of the bytes
// into writes and reads keeps both ends aligned.
class XorConn final : public common::net::WrapperConn {
 public:
  struct Direction {
    std::unique_ptr<MaskStream> ctr;
    size_t skip = 0;
  };
  // `in.ctr` may be none while `in_key` is given: the stream is then keyed with `in_key` and the
  // first 16 incoming bytes as IV once they have passed (the 0-RTT client, whose peer's IV opens
  // the reply).
  XorConn(common::net::ConnPtr carrier, Direction out, Direction in, Bytes in_key = {});

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using WrapperConn::Write;

  // The walk of one direction over bytes in flight; `incoming` unmasks before collecting.
  struct Walker {
    Direction dir;
    std::array<std::byte, kHeaderSize> header{};
    size_t collected = 0;
    Bytes key;  // for an IV taken from the stream
    std::array<std::byte, 16> iv{};
    size_t iv_got = 0;
    Error Walk(std::span<std::byte> data, bool incoming);
  };

 private:
  Walker out_;
  Walker in_;
};

// The record connection. `peer_prefix` bytes precede the peer's first record: the server's IV
// for a 0-RTT client (which keys the peer's direction), the server's sealed padding after a full
// handshake (opened and dropped), or nothing.
class CommonConn final : public common::frame::FramedConn {
 public:
  struct Setup {
    common::net::ConnPtr conn;  // the carrier, or the XorConn over it
    bool use_aes = true;
    Bytes united_key;
    std::optional<AeadState> aead;       // the own direction's state
    std::optional<AeadState> peer_aead;  // none: made from the peer's 16-byte prefix
    size_t peer_prefix = 0;
    // A 0-RTT client before the first valid record: called when the peer's first header does
    // not decode (the ticket was refused); its error is returned.
    std::function<Error()> on_refused;
  };
  explicit CommonConn(Setup setup);

  bool UseAES() const { return use_aes_; }
  const Bytes& UnitedKey() const { return united_key_; }

 protected:
  Result<std::unique_ptr<common::frame::FrameOpener>> MakeOpener(std::span<const std::byte> prefix) override;
  Result<std::unique_ptr<common::frame::FrameSealer>> MakeSealer(std::span<std::byte> prefix) override;

 private:
  const bool use_aes_;
  const Bytes united_key_;
  std::optional<AeadState> aead_;
  std::optional<AeadState> peer_aead_;
  std::function<Error()> on_refused_;
};

// Sends `prefix` in front of the first write (the 0-RTT hello, the server's IV), so it leaves in
// one write with the first record.
class PreWriteConn final : public common::net::WrapperConn {
 public:
  PreWriteConn(common::net::ConnPtr inner, Bytes prefix) : WrapperConn(std::move(inner)), prefix_(std::move(prefix)) {}
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using WrapperConn::Write;
  bool ReaderReplaceable() const override { return true; }

 private:
  Bytes prefix_;  // the writing task's
};

}  // namespace ferrox::transport::vless::encryption
