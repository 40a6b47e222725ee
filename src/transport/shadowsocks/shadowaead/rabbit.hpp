// The Rabbit stream cipher (RFC 4503: 16-byte key, 8-byte IV) and rabbit128-poly1305, which pairs
// it with Poly1305 in the layout of RFC 8439: the first 32 keystream bytes key Poly1305, the data
// is XORed with the keystream from byte 32 on, and the tag covers the padded associated data, the
// padded ciphertext and both lengths.
#pragma once

#include <cstdint>
#include <span>

#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

class Rabbit {
 public:
  Rabbit(std::span<const std::byte> key, std::span<const std::byte> iv);
  ~Rabbit();
  // XORs the next keystream bytes into `data` (any lengths; the keystream runs on).
  void Xor(std::span<uint8_t> data);

 private:
  void Next();
  uint32_t x_[8], c_[8], carry_ = 0;
  uint8_t block_[16];
  size_t used_ = 16;
};

const common::frame::AeadMethod& Rabbit128Poly1305Method();

}  // namespace ferrox::transport::shadowsocks::shadowaead
