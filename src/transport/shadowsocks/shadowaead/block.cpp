#include "transport/shadowsocks/shadowaead/block.hpp"

namespace ferrox::transport::shadowsocks::shadowaead::block {
namespace {

uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}

// The S-box from its definition (inverse in GF(2^8), then the affine map), so no table is typed in.
std::array<uint8_t, 256> MakeSBox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x; ++y) {
      if (GfMul(uint8_t(x), uint8_t(y)) == 1) {
        inv = uint8_t(y);
        break;
      }
    }
    uint8_t v = inv;
    for (int r = 1; r < 5; ++r) v ^= uint8_t((inv << r) | (inv >> (8 - r)));
    s[x] = uint8_t(v ^ 0x63);
  }
  return s;
}

}  // namespace

const std::array<uint8_t, 256>& SBox() {
  static const std::array<uint8_t, 256> box = MakeSBox();
  return box;
}

Block AesRound(const Block& in, const Block& round_key) {
  const auto& s = SBox();
  // State bytes are column-major: byte 4c+r is row r of column c. ShiftRows moves row r left by r.
  Block t;
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) t[4 * c + r] = s[in[4 * ((c + r) % 4) + r]];
  }
  Block out;
  for (int c = 0; c < 4; ++c) {
    const uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
    const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    out[4 * c] = a0 ^ all ^ Xtime(a0 ^ a1) ^ round_key[4 * c];
    out[4 * c + 1] = a1 ^ all ^ Xtime(a1 ^ a2) ^ round_key[4 * c + 1];
    out[4 * c + 2] = a2 ^ all ^ Xtime(a2 ^ a3) ^ round_key[4 * c + 2];
    out[4 * c + 3] = a3 ^ all ^ Xtime(a3 ^ a0) ^ round_key[4 * c + 3];
  }
  return out;
}

}  // namespace ferrox::transport::shadowsocks::shadowaead::block
