// Deoxys-II-256-128: the Deoxys-BC-384 tweakable block cipher (a 256-bit key and a 128-bit tweak
// in the tweakey) in the nonce-misuse-resistant Deoxys-II mode, with 15-byte nonces and 16-byte
// tags, in the shared AEAD form.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

// Deoxys-BC-384 under one 32-byte key; the tweak varies per call.
class DeoxysBc384 {
 public:
  explicit DeoxysBc384(std::span<const std::byte> key);
  ~DeoxysBc384();
  void Encrypt(const uint8_t tweak[16], uint8_t block[16]) const;

 private:
  static constexpr int kRounds = 16;
  // The key's share of every subtweakey (the TK2 and TK3 words and the round constants); the
  // tweak's share is added per call.
  std::array<std::array<uint8_t, 16>, kRounds + 1> key_part_;
};

const common::frame::AeadMethod& DeoxysII256Method();

}  // namespace ferrox::transport::shadowsocks::shadowaead
