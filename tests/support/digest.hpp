// The SHA-256 of a text as lower-case hex, written independently of the engine's own, for tests
// that publish digests.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace ferrox::test {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

}  // namespace ferrox::test
