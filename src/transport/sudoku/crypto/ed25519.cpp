#include "transport/sudoku/crypto/ed25519.hpp"

#include <sodium.h>

#include <cstring>

#include "common/utils/hash.hpp"

namespace ferrox::transport::sudoku::crypto {
namespace {

using Scalar = std::array<uint8_t, 32>;

// The group order L, little-endian.
constexpr Scalar kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

Result<std::vector<uint8_t>> DecodeHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = i + 1 < hex.size() ? nibble(hex[i + 1]) : 0;
    if (hi < 0 || lo < 0) return Error::Format("not a hexadecimal digit at {}", hi < 0 ? i : i + 1);
    if (i + 1 == hex.size()) return Error::New("odd number of hexadecimal digits");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<Scalar> CanonicalScalar(const uint8_t* p) {
  Scalar s;
  std::memcpy(s.data(), p, s.size());
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return s;
    if (s[i] > kOrder[i]) break;
  }
  return Error::New("scalar is not below the group order");
}

Point BaseMul(const Scalar& s) {
  Point p{};
  // libsodium refuses the zero scalar, whose product is the neutral element.
  if (sodium_is_zero(s.data(), s.size())) {
    p[0] = 1;
    return p;
  }
  crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data());
  return p;
}

}  // namespace

Result<Point> RecoverPublicKey(std::string_view hex) {
  auto raw = DecodeHex(hex);
  if (!raw) return Error::Wrap("invalid hex", raw.error());
  if (raw->size() == 32) {
    auto k = CanonicalScalar(raw->data());
    if (!k) return Error::Wrap("invalid scalar", k.error());
    return BaseMul(*k);
  }
  if (raw->size() == 64) {
    auto r = CanonicalScalar(raw->data());
    if (!r) return Error::Wrap("invalid scalar r", r.error());
    auto k = CanonicalScalar(raw->data() + 32);
    if (!k) return Error::Wrap("invalid scalar k", k.error());
    Scalar sum;
    crypto_core_ed25519_scalar_add(sum.data(), r->data(), k->data());
    return BaseMul(sum);
  }
  return Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

std::string EncodePoint(const Point& p) { return common::utils::HexString(p); }

}  // namespace ferrox::transport::sudoku::crypto
