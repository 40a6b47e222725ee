// GCM (NIST SP 800-38D) over any 128-bit block cipher, with 12-byte nonces and 16-byte tags, for
// block ciphers that no system library pairs with GCM (LEA).
#pragma once

#include <cstdint>
#include <memory>

#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  // Encrypts one 16-byte block in place.
  virtual void Encrypt(uint8_t* block) const = 0;
};

common::frame::AeadPtr NewGcm(std::unique_ptr<BlockCipher> cipher);

}  // namespace ferrox::transport::shadowsocks::shadowaead
