/*
 * Computes MD5 and SHA-256 digests through OpenSSL and converts digests to and from hexadecimal.
 * Both printing paths share HexString, while the two unmarshal methods check their input before
 * they write md5_.
 */
#include "common/utils/hash.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "base/text.hpp"

namespace ferrox::common::utils {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 lies outside 0 to 15, so the caller can tell a bad character from the digit zero.
  return -1;
}

}  // namespace

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.md5_.data(), &len, EVP_md5(), nullptr);
  return h;
}

bool HashType::IsValid() const {
  return std::any_of(md5_.begin(), md5_.end(), [](uint8_t b) { return b != 0; });
}

std::string HashType::String() const { return HexString(md5_); }

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // EVP_Digest sets len, 32 for SHA-256, so the unused rest of the larger buffer is not printed.
  return HexString(std::span(digest, len));
}

Error HashType::UnmarshalText(std::string_view text) {
  // Halving lets 33 characters through to the next check, which reports the odd length; 31 halves
  // to 15 and fails here.
  if (text.size() / 2 != Len()) return Error::New(std::string(kErrInvalidHashLength));
  if (text.size() % 2 != 0) return Error::New("odd length hex string");
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) return Error::Format("invalid hex byte: {}", Quote(text.substr(i, 1)));
    // For "3f" the byte becomes 0x03, then 0x3f.
    out[i / 2] = static_cast<uint8_t>(out[i / 2] << 4 | v);
  }
  md5_ = out;
  return {};
}

Error HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != Len()) return Error::New(std::string(kErrInvalidHashLength));
  std::copy(data.begin(), data.end(), md5_.begin());
  return {};
}

}  // namespace ferrox::common::utils
