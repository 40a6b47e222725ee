/*
 * Seals and opens stream chunks and datagrams under subkeys taken from the cipher. For streams,
 * MakeSealer draws a salt and builds a Sealer, and MakeOpener builds an Opener from the salt
 * received; each then keeps its own nonce counter, which must step exactly as the peer's does.
 * Datagrams keep no state between calls: Pack and Unpack derive a new AEAD for each one.
 */
#include "transport/shadowsocks/shadowaead/conn.hpp"

#include <array>
#include <cstring>

#include "common/buf/buffer.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

namespace frame = common::frame;
using frame::kTagSize;

// The sealed length field: 2 bytes plus its tag, so 18 bytes with a 16-byte tag.
constexpr size_t kHeaderSize = 2 + kTagSize;

// The per-direction nonce: a little-endian counter of which the AEAD uses its first bytes.
class Nonce {
 public:
  // Size is the AEAD's nonce length and must not exceed the 32 bytes stored.
  explicit Nonce(size_t size) : size_(size) {}
  std::span<const std::byte> Get() const { return {bytes_.data(), size_}; }
  // Adds one with carry from the first byte up: FF 00 becomes 00 01, because the first byte wraps
  // to zero and the loop goes on to the next.
  void Next() {
    for (size_t i = 0; i < size_; ++i) {
      bytes_[i] = static_cast<std::byte>(static_cast<uint8_t>(bytes_[i]) + 1);
      if (bytes_[i] != std::byte{0}) return;
    }
  }

 private:
  std::array<std::byte, 32> bytes_{};
  size_t size_;
};

class Opener final : public frame::FrameOpener {
 public:
  // The nonce size is read from the member aead_, not the parameter, which has been moved from by
  // then. This relies on aead_ being declared before nonce_.
  explicit Opener(frame::AeadPtr aead) : aead_(std::move(aead)), nonce_(aead_->NonceSize()) {}

  // Returns how many bytes the body takes, tag included, and leaves the payload length in len_ for
  // OpenBody. The nonce moves on before the result is looked at, so after a zero chunk, which has
  // no body, the next header already meets its own nonce.
  Result<size_t> OpenHeader(std::span<std::byte> header) override {
    bool ok = aead_->Open(nonce_.Get(), header);
    nonce_.Next();
    if (!ok) return frame::ErrOpen();
    // The top two bits are dropped: 41 00 reads as 0x4100 and becomes 0x0100, a payload of 256
    // bytes.
    len_ = (static_cast<size_t>(header[0]) << 8 | static_cast<size_t>(header[1])) & kPayloadSizeMask;
    if (len_ == 0) return ErrZeroChunk();
    return len_ + kTagSize;
  }
  // Must follow a successful OpenHeader, with a body of exactly the size it returned.
  Result<std::span<std::byte>> OpenBody(std::span<std::byte> body) override {
    bool ok = aead_->Open(nonce_.Get(), body);
    nonce_.Next();
    if (!ok) return frame::ErrOpen();
    return body.first(len_);
  }

 private:
  frame::AeadPtr aead_;
  Nonce nonce_;
  size_t len_ = 0;
};

class Sealer final : public frame::FrameSealer {
 public:
  explicit Sealer(frame::AeadPtr aead) : aead_(std::move(aead)), nonce_(aead_->NonceSize()) {}

  // The payload must already lie at kHeaderSize in the frame, with room for a tag after it. A
  // chunk uses two nonces, one for the length and one for the payload. n must not exceed
  // kPayloadSizeMask, since the reader masks the length; 300 is written as 01 2C.
  void Seal(std::span<std::byte> frame, size_t n) override {
    frame[0] = static_cast<std::byte>(n >> 8);
    frame[1] = static_cast<std::byte>(n);
    aead_->Seal(nonce_.Get(), frame.first(kHeaderSize), 2);
    nonce_.Next();
    aead_->Seal(nonce_.Get(), frame.subspan(kHeaderSize, n + kTagSize), n);
    nonce_.Next();
  }
  // A chunk of length 0: the sealed length alone, with no payload part.
  void SealZero(std::span<std::byte, kHeaderSize> frame) {
    frame[0] = frame[1] = std::byte{0};
    aead_->Seal(nonce_.Get(), frame, 2);
    nonce_.Next();
  }

 private:
  frame::AeadPtr aead_;
  Nonce nonce_;
};

frame::FrameLayout Layout(const Cipher& c) { return {c.SaltSize(), kHeaderSize, kTagSize, kPayloadSizeMask}; }

// Datagrams are sealed under the all-zero nonce: each has a salt, and so a subkey, of its own.
constexpr std::array<std::byte, 32> kZeroNonce{};

}  // namespace

const Error& ErrZeroChunk() {
  static const Error err = Error::Sentinel("zero chunk");
  return err;
}
const Error& ErrShortPacket() {
  static const Error err = Error::Sentinel("short packet");
  return err;
}

// The base is initialised first, so both layouts read the cipher before it is moved into cipher_.
Conn::Conn(common::net::ConnPtr inner, CipherPtr cipher)
    : FramedConn(std::move(inner), Layout(*cipher), Layout(*cipher)), cipher_(std::move(cipher)) {}

Result<std::unique_ptr<frame::FrameOpener>> Conn::MakeOpener(std::span<const std::byte> salt) {
  auto aead = cipher_->Decrypter(salt);
  if (!aead) return aead.error();
  return std::unique_ptr<frame::FrameOpener>(std::make_unique<Opener>(std::move(*aead)));
}

Result<std::unique_ptr<frame::FrameSealer>> Conn::MakeSealer(std::span<std::byte> salt) {
  frame::RandomBytes(salt);
  auto aead = cipher_->Encrypter(salt);
  if (!aead) return aead.error();
  auto sealer = std::make_unique<Sealer>(std::move(*aead));
  // Moving the unique_ptr does not move the object, so this pointer stays valid while the base
  // owns the sealer.
  sealer_ = sealer.get();
  return std::unique_ptr<frame::FrameSealer>(std::move(sealer));
}

// Goes through the same Sealer as ordinary writes, so the nonce advances by one for this chunk and
// later chunks stay in step with the reader. The chunk array lives in the coroutine frame and so
// lasts through the awaited write.
Task<IoResult> Conn::WriteZeroChunk() {
  if (sealer_ == nullptr) co_return IoResult{0, Error::New("zero chunk before any data")};
  std::array<std::byte, kHeaderSize> chunk;
  static_cast<Sealer*>(sealer_)->SealZero(chunk);
  co_return co_await NetConn()->Write(chunk);
}

std::shared_ptr<Conn> NewConn(common::net::ConnPtr inner, CipherPtr cipher) {
  return std::make_shared<Conn>(std::move(inner), std::move(cipher));
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& cipher) {
  const size_t salt = cipher.SaltSize();
  if (dst.size() < salt) return common::buf::ErrShortBuffer();
  // The salt is written before the plaintext is moved, so the plaintext must not lie in the first
  // salt bytes of dst.
  frame::RandomBytes(dst.first(salt));
  auto aead = cipher.Encrypter(dst.first(salt));
  if (!aead) return aead.error();
  // A 100-byte plaintext with a 32-byte salt and a 16-byte tag needs 148 bytes.
  if (dst.size() < salt + plaintext.size() + kTagSize) return common::buf::ErrShortBuffer();
  // memmove lets the plaintext overlap its destination; the guard avoids passing a null pointer
  // for an empty span.
  if (!plaintext.empty()) std::memmove(dst.data() + salt, plaintext.data(), plaintext.size());
  (*aead)->Seal(std::span(kZeroNonce).first((*aead)->NonceSize()), dst.subspan(salt, plaintext.size() + kTagSize),
                plaintext.size());
  return dst.first(salt + plaintext.size() + kTagSize);
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> datagram,
                                    const Cipher& cipher) {
  const size_t salt = cipher.SaltSize();
  if (datagram.size() < salt) return ErrShortPacket();
  auto aead = cipher.Decrypter(datagram.first(salt));
  if (!aead) return aead.error();
  // A datagram of exactly salt plus tag passes and opens to an empty plaintext.
  if (datagram.size() < salt + kTagSize) return ErrShortPacket();
  const size_t sealed = datagram.size() - salt;
  // Opening works in place: the sealed bytes move to `dst` first (a no-op when `dst` is where they
  // already are), so `dst` needs room for the tag too.
  if (dst.size() < sealed) return common::buf::ErrShortBuffer();
  std::memmove(dst.data(), datagram.data() + salt, sealed);
  std::span<std::byte> work = dst.first(sealed);
  if (!(*aead)->Open(std::span(kZeroNonce).first((*aead)->NonceSize()), work)) return frame::ErrOpen();
  return work.first(sealed - kTagSize);
}

// Opens the datagram within its own bytes. The length is checked here as well because subspan
// needs it before the free function runs; dst then has exactly the sealed size.
Result<std::span<std::byte>> PacketConn::Unpack(std::span<std::byte> datagram) {
  const size_t salt = cipher_->SaltSize();
  if (datagram.size() < salt) return ErrShortPacket();
  return shadowaead::Unpack(datagram.subspan(salt), datagram, *cipher_);
}

}  // namespace ferrox::transport::shadowsocks::shadowaead
