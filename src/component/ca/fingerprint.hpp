// Certificate pinning by SHA-256 digest of a certificate of the peer's chain.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "component/ca/verify.hpp"

namespace ferrox::component::ca {

// 64 lower-case hexadecimal digits of the SHA-256 digest of `der`.
std::string CalculateFingerprint(std::span<const uint8_t> der);

// Checks a received chain (leaf first) against one pin.
class FingerprintVerifier {
 public:
  FingerprintVerifier(std::array<uint8_t, 32> pin, TimeSource time) : pin_(pin), time_(std::move(time)) {}

  // A pinned leaf is accepted as it is; a pinned chain member must anchor a valid chain to the leaf
  // for `server_name` at the configuration's time.
  Error Verify(std::span<const DerBytes> chain, std::string_view server_name) const;
  Error operator()(std::span<const DerBytes> chain, std::string_view server_name) const {
    return Verify(chain, server_name);
  }

 private:
  std::array<uint8_t, 32> pin_;
  TimeSource time_;
};

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource time);

}  // namespace ferrox::component::ca
