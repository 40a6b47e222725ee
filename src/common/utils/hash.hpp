// HashType: the MD5 digest of some content, used to tell whether a download changed. All zero bytes
// stand for "no hash".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ferrox::common::utils {

inline constexpr std::string_view kErrInvalidHashLength = "invalid hash length";

class HashType {
 public:
  HashType() = default;

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  // Not all zero.
  bool IsValid() const;
  static constexpr size_t Len() { return 16; }
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }

  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits of either case; any other length (halved, rounded down, not 16) fails
  // with "invalid hash length". On failure the hash is left as it was.
  Error UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes; any other length fails with "invalid hash length".
  Error UnmarshalBinary(std::span<const uint8_t> data);

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  friend HashType MakeHash(std::span<const uint8_t> data);
  std::array<uint8_t, 16> md5_{};
};

HashType MakeHash(std::span<const uint8_t> data);
inline HashType MakeHash(std::string_view data) {
  return MakeHash(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// `bytes` as lower-case hexadecimal digits, two per byte.
std::string HexString(std::span<const uint8_t> bytes);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace ferrox::common::utils
