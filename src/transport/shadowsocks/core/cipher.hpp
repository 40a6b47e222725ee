// The Shadowsocks method registry: a method name and a key or password to a cipher that wraps
// stream and packet connections, and the classic password-to-key derivation.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "transport/shadowsocks/shadowaead/cipher.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"

namespace ferrox::transport::shadowsocks::core {

// A picked method. Immutable; shared by every connection made with it.
class Cipher {
 public:
  virtual ~Cipher() = default;
  // A packet connection that seals every datagram written and opens every datagram read.
  virtual common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) const = 0;
  // A stream connection that encrypts what is written and decrypts what is read. The wrapper
  // owns `conn`: closing it closes `conn`.
  virtual common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher, public shadowaead::Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr method, std::vector<std::byte> key)
      : method_(std::move(method)), key_(std::move(key)) {}
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) const override;
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const override;

  Result<common::frame::AeadPtr> Decrypter(std::span<const std::byte> salt) const override {
    return method_->Decrypter(salt);
  }
  Result<common::frame::AeadPtr> Encrypter(std::span<const std::byte> salt) const override {
    return method_->Encrypter(salt);
  }
  size_t KeySize() const override { return method_->KeySize(); }
  size_t SaltSize() const override { return method_->SaltSize(); }
  const std::vector<std::byte>& Key() const { return key_; }
  const shadowaead::CipherPtr& Method() const { return method_; }

 private:
  shadowaead::CipherPtr method_;
  std::vector<std::byte> key_;
};

class StreamCipher final : public Cipher, public shadowstream::Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr method, std::vector<std::byte> key)
      : method_(std::move(method)), key_(std::move(key)) {}
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) const override;
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const override;

  Result<shadowstream::StreamPtr> Decrypter(std::span<const std::byte> iv) const override {
    return method_->Decrypter(iv);
  }
  Result<shadowstream::StreamPtr> Encrypter(std::span<const std::byte> iv) const override {
    return method_->Encrypter(iv);
  }
  size_t IVSize() const override { return method_->IVSize(); }
  const std::vector<std::byte>& Key() const { return key_; }
  const shadowstream::CipherPtr& Method() const { return method_; }

 private:
  shadowstream::CipherPtr method_;
  std::vector<std::byte> key_;
};

// The pass-through method: connections are returned as they are.
class DummyCipher final : public Cipher {
 public:
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) const override {
    return pc;
  }
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const override { return conn; }
};

// "cipher not supported".
const Error& ErrCipherNotSupported();

// The method `name` (any letter case, with the usual aliases) keyed with `key`, or, when `key` is
// empty, with Kdf(password, the method's key size). "dummy" gives the one shared pass-through
// method. A 2022 method takes `password` as its base64 key text (or key list) and ignores `key`.
// Fails with "cipher not supported" or the method's key error.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key, std::string_view password);

// The classic password derivation (MD5 chained, as EVP_BytesToKey with one round and no salt).
std::vector<std::byte> Kdf(std::string_view password, size_t key_len);

}  // namespace ferrox::transport::shadowsocks::core
