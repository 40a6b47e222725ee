#include "transport/hysteria/obfs.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "common/frame/aead.hpp"
#include "common/utils/fastrand.hpp"
#include "log/log.hpp"

namespace ferrox::transport::hysteria {

// Hashes the key followed by the salt. The order is part of the wire format: both peers must
// concatenate the same way or their streams differ.
std::array<std::byte, 32> SaltedXor::KeyStream(std::span<const std::byte> salt) const {
  std::array<std::byte, 32> ks{};
  std::vector<unsigned char> material(key_.size() + salt.size());
  std::memcpy(material.data(), key_.data(), key_.size());
  std::memcpy(material.data() + key_.size(), salt.data(), salt.size());
  auto* out = reinterpret_cast<unsigned char*>(ks.data());
  if (hash_ == Hash::kSha256) {
    SHA256(material.data(), material.size(), out);
  } else {
    // A null key of length 0 selects unkeyed BLAKE2b; the secret enters as part of the message
    // instead. The output length of 32 is what makes it the 256-bit variant.
    crypto_generichash(out, ks.size(), material.data(), material.size(), nullptr, 0);
  }
  return ks;
}

// Expects `out` to hold salt.size() + in.size() bytes and does not check it. The key stream
// repeats after 32 bytes: with an 8-byte salt, payload byte 33 is XORed with ks[1] and lands in
// out[41].
void SaltedXor::Apply(std::span<const std::byte> salt, std::span<const std::byte> in, std::span<std::byte> out) const {
  const auto ks = KeyStream(salt);
  std::copy(salt.begin(), salt.end(), out.begin());
  for (size_t i = 0; i < in.size(); ++i) out[salt.size() + i] = in[i] ^ ks[i % ks.size()];
}

size_t SaltedXor::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  // Sized for the longer of the two salts; `first` narrows it to 8 bytes for kBlake2b256.
  std::array<std::byte, 16> salt{};
  const auto s = std::span(salt).first(SaltSize());
  common::frame::RandomBytes(s);
  Apply(s, in, out);
  return in.size() + s.size();
}

size_t SaltedXor::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  const size_t salt = SaltSize();
  // The length test comes first so that the unsigned subtraction after it cannot wrap. A datagram
  // holding just a salt is refused too: with an 8-byte salt, 8 bytes yield 0 and 9 bytes yield 1.
  if (in.size() <= salt || out.size() < in.size() - salt) return 0;
  const auto ks = KeyStream(in.first(salt));
  for (size_t i = 0; i + salt < in.size(); ++i) out[i] = in[salt + i] ^ ks[i % ks.size()];
  return in.size() - salt;
}

ObfuscatorPtr NewXPlusObfuscator(std::string key) {
  return std::make_shared<SaltedXor>(std::move(key), SaltedXor::Hash::kSha256);
}

ObfuscatorPtr NewSalamander(std::string password) {
  return std::make_shared<SaltedXor>(std::move(password), SaltedXor::Hash::kBlake2b256);
}

namespace {

class ObfsPacketConn final : public common::net::PacketConn {
 public:
  ObfsPacketConn(common::net::PacketConnPtr inner, ObfuscatorPtr obfs, bool wechat)
      : inner_(std::move(inner)), obfs_(std::move(obfs)), wechat_(wechat), read_buf_(65535) {
    if (wechat_) {
      log::Infoln("new wechat");
      // The counter starts at a random value from 0 to 65535, so its upper 16 bits are zero at
      // first.
      sn_ = static_cast<uint32_t>(common::utils::FastRand64() % 65536);
    }
  }

  // One reader at a time (the QUIC endpoint's read loop).
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    const size_t head = wechat_ ? kWeChatHeaderSize : 0;
    for (;;) {
      auto r = co_await inner_->ReadFrom(read_buf_);
      if (r.n <= head) co_return ReadFromResult{0, std::move(r.from), std::move(r.err)};
      const auto body = std::span<const std::byte>(read_buf_).subspan(head, r.n - head);
      size_t n;
      if (obfs_) {
        n = obfs_->Deobfuscate(body, buf);
      } else {
        n = std::min(body.size(), buf.size());
        std::copy_n(body.begin(), n, buf.begin());
      }
      // Without an error, a refused datagram is skipped and the loop waits for the next. An error
      // is returned even when n is 0, otherwise a failing inner connection would keep the loop
      // turning.
      if (n > 0 || r.err) co_return ReadFromResult{n, std::move(r.from), std::move(r.err)};
    }
  }

  // Writers may overlap (every connection of a server writes through one socket), so each write
  // has its own buffer.
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    const size_t head = wechat_ ? kWeChatHeaderSize : 0;
    // Sized for the largest case of this write: 100 bytes of data with the header and a 16-byte
    // salt need 13 + 100 + 16 = 129.
    std::vector<std::byte> out(head + data.size() + (obfs_ ? obfs_->Overhead() : 0));
    if (wechat_) {
      static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      // The atomic increment gives overlapping writes distinct numbers; the counter wraps to 0
      // after 2^32 datagrams.
      const uint32_t sn = sn_.fetch_add(1);
      out[0] = std::byte{0xA1};
      out[1] = std::byte{0x08};
      for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::byte>(sn >> (24 - 8 * i));
      std::memcpy(out.data() + 6, kTail, sizeof kTail);
    }
    size_t n = data.size();
    if (obfs_) {
      n = obfs_->Obfuscate(data, std::span(out).subspan(head));
    } else {
      std::copy(data.begin(), data.end(), out.begin() + static_cast<ptrdiff_t>(head));
    }
    auto r = co_await inner_->WriteTo(std::span(out).first(head + n), to);
    if (r.err) co_return IoResult{0, std::move(r.err)};
    // Reports the caller's own length, not the longer one sent, so the header and salt stay
    // invisible above this layer.
    co_return IoResult{data.size(), {}};
  }

  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  common::net::PacketConnPtr Upstream() const override { return inner_; }

 private:
  common::net::PacketConnPtr inner_;
  ObfuscatorPtr obfs_;
  bool wechat_;
  std::atomic<uint32_t> sn_{0};
  std::vector<std::byte> read_buf_;
};

}  // namespace

common::net::PacketConnPtr NewObfsPacketConn(common::net::PacketConnPtr inner, ObfuscatorPtr obfs, bool wechat) {
  return std::make_shared<ObfsPacketConn>(std::move(inner), std::move(obfs), wechat);
}

}  // namespace ferrox::transport::hysteria
