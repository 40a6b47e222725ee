// ClientHellos as an observer on the wire sees them: tshark decodes a captured hello record and
// its JA3 text and JA4 fingerprint are computed from tshark's fields.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_ca.hpp"

namespace ferrox::test {

// The first `hex_chars` hexadecimal digits of the digest of `text`.
std::string HexDigest(const EVP_MD* md, const std::string& text, size_t hex_chars);

struct Decoded {
  std::string ja3;
  std::string ja4;
  // The key shares (group, key length) and certificate compression algorithms offered, GREASE left out.
  std::vector<std::pair<unsigned, unsigned>> key_shares;
  std::vector<unsigned> cert_compression;
};

// Decodes the hello record `record` with tshark (wrapped into a TCP packet to port 443 by
// text2pcap) and computes JA4 from tshark's fields.
Decoded DecodeWithTshark(const TempDir& dir, const std::vector<uint8_t>& record);

}  // namespace ferrox::test
