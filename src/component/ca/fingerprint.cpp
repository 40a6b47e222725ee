/*
 * Turns a configured pin into 32 raw bytes and compares them with the SHA-256 digests of a
 * received chain. NewFingerprintVerifier cleans and decodes the text once, so a malformed pin
 * fails there and not during a handshake. Verify then walks the chain from the leaf upwards, and
 * the position of the first match decides how much more is checked.
 */
#include "component/ca/fingerprint.hpp"

#include <openssl/sha.h>

#include "base/text.hpp"
#include "common/utils/hash.hpp"

namespace ferrox::component::ca {
namespace {

constexpr std::string_view kBrowserNames[] = {"qq",     "360",    "ios",     "edge",    "chrome",
                                              "random", "safari", "android", "firefox", "randomized"};
constexpr std::string_view kPinIsNotBrowser =
    "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
    "`client-fingerprint`";
constexpr std::string_view kPinLength = "fingerprint string length error,need sha256 fingerprint";
constexpr std::string_view kPinMismatch = "certificate fingerprints do not match";

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest;
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit; both letter cases are
// accepted.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) { return Error::Format("invalid hex byte {}", Quote(std::string_view(&c, 1))); }

// Hexadecimal decoding with the decoder messages callers see wrapped in the pin error.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  // Takes two digits at a time, so "a7" becomes 10 << 4 | 7 = 167. The bound i + 1 leaves a single
  // last character to the check below.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return InvalidByte(text[i]);
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return InvalidByte(text[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // A bad last character is reported before the odd length: "abz" names z, while "abc" gives the
    // length error.
    if (HexValue(text[i]) < 0) return InvalidByte(text[i]);
    return Error::New("odd length hex string");
  }
  return out;
}

}  // namespace

std::string CalculateFingerprint(std::span<const uint8_t> der) { return common::utils::HexString(Sha256(der)); }

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, TimeSource time) {
  for (std::string_view name : kBrowserNames) {
    if (fingerprint == name) return Error::New(std::string(kPinIsNotBrowser));
  }
  std::string cleaned;
  for (char c : fingerprint) {
    if (c != ':') cleaned += c;
  }
  std::string_view trimmed = cleaned;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // For blank text find_first_not_of gives npos, which min cuts to the size, leaving an empty
  // view. In the next line npos + 1 wraps to 0, so nothing more is removed.
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(kSpace), trimmed.size()));
  trimmed.remove_suffix(trimmed.size() - std::min(trimmed.find_last_not_of(kSpace) + 1, trimmed.size()));
  auto decoded = DecodeHex(trimmed);
  if (!decoded) return Error::Wrap("fingerprint string decode error", decoded.error());
  // Empty text decodes without error to zero bytes and is refused here, as is a 40-digit digest,
  // which gives 20 bytes.
  if (decoded->size() != 32) return Error::New(std::string(kPinLength));
  std::array<uint8_t, 32> pin;
  std::copy(decoded->begin(), decoded->end(), pin.begin());
  return FingerprintVerifier(pin, std::move(time));
}

Error FingerprintVerifier::Verify(std::span<const DerBytes> chain, std::string_view server_name) const {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (Sha256(chain[i]) != pin_) continue;
    // A match on the leaf ends the check: server name, validity period and issuer are not looked
    // at.
    if (i == 0) return {};
    // The pinned certificate is the only anchor; what lies between it and the leaf completes the
    // chain, and everything beyond it is ignored.
    std::vector<X509Handle> parsed;
    for (size_t j = 0; j <= i; ++j) {
      auto cert = ParseDer(chain[j]);
      if (!cert) return cert.error();
      parsed.push_back(std::move(*cert));
    }
    CertPool anchor;
    anchor.AddCert(parsed[i]);
    // parsed[0] is the leaf, so the candidates for the path begin at index 1. With the pin at i =
    // 2 they are certificates 1 and 2, and 2 is also the anchor.
    VerifyOptions options{&anchor, std::span<const X509Handle>(parsed).subspan(1), server_name,
                          time_ ? time_() : GetClock().Now(), KeyUsage::kServerAuth};
    // The qualifier is needed, since a plain Verify would find this member function.
    return ca::Verify(parsed[0].get(), options);
  }
  return Error::New(std::string(kPinMismatch));
}

}  // namespace ferrox::component::ca
