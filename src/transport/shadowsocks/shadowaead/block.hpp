// Building blocks shared by the Shadowsocks AEAD methods that no system library offers: the AES
// round function (AEGIS and Deoxys-II are built on it), a 16-byte block type and an AEAD adapter
// that turns a one-shot seal/open pair into the shared frame::Aead form.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowaead::block {

using Block = std::array<uint8_t, 16>;

inline Block Load(const std::byte* p) {
  Block b;
  std::memcpy(b.data(), p, 16);
  return b;
}
inline void Store(std::byte* p, const Block& b) { std::memcpy(p, b.data(), 16); }
inline Block Xor(const Block& a, const Block& b) {
  Block r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
  return r;
}
inline Block And(const Block& a, const Block& b) {
  Block r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] & b[i];
  return r;
}

// The AES S-box.
const std::array<uint8_t, 256>& SBox();

// One AES encryption round: MixColumns(ShiftRows(SubBytes(in))) ^ round_key.
Block AesRound(const Block& in, const Block& round_key);

// Multiplication by x in GF(2^8) with the AES polynomial.
constexpr uint8_t Xtime(uint8_t v) { return uint8_t((v << 1) ^ ((v & 0x80) ? 0x1b : 0)); }

}  // namespace ferrox::transport::shadowsocks::shadowaead::block
