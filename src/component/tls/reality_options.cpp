/*
 * Turns the textual REALITY options into a checked binary configuration, and refuses TLS settings
 * that the chosen kind of stream would not honour. Parse reports the first bad field and builds
 * nothing usable until all have passed.
 */
#include "component/tls/reality_options.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <optional>
#include <vector>

#include "component/ca/x509.hpp"

namespace ferrox::component::tls {
namespace {

constexpr std::string_view kInvalidPublicKey = "invalid REALITY public key";
constexpr std::string_view kCreatePublicKey = "fail to create REALITY public key: {}";
constexpr std::string_view kShortIDTooLong = "invalid REALITY short id";
constexpr std::string_view kShortIDNotHex = "invalid REALITY short ID";

// URL-safe base64 without padding. Line breaks are skipped, as the usual decoders do; "=", "+"
// and "/" are foreign to this alphabet.
std::optional<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view text) {
  std::vector<uint8_t> out;
  // `bits` collects 6 bits per character and `held` counts those not yet written out; older bits
  // above them are cut off by the cast. "AQI" gives the values 0, 16 and 8, hence the bytes 01 02
  // with 2 bits left over.
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else if (c == '\r' || c == '\n') continue;
    else return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  // A lone trailing character carries fewer than 8 bits: no byte can end there.
  if (held >= 6) return std::nullopt;
  return out;
}

}  // namespace

Result<RealityConfigPtr> RealityOptions::Parse() const {
  // No public key means REALITY is not configured: the result is a null config without an error,
  // and the other options are not looked at.
  if (PublicKey.empty()) return RealityConfigPtr{};
  auto key = DecodeRawURLBase64(PublicKey);
  // 32 bytes take 43 characters: 258 bits, of which 2 are left over.
  if (!key || key->size() != 32) return Error::New(std::string(kInvalidPublicKey));
  auto config = std::make_shared<RealityConfig>();
  std::copy(key->begin(), key->end(), config->PublicKey.begin());

  // The key object exists only to learn whether OpenSSL accepts the bytes; the config keeps the
  // raw copy.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key->data(), key->size());
  if (!pkey) {
    Error cause = Error::New(ca::TakeOpenSSLError());
    return Error::WrapText(fmt::format(kCreatePublicKey, cause.Message()), cause);
  }
  EVP_PKEY_free(pkey);

  // Halving rounds down, so 17 digits pass here and fail as odd below, while 18 are too long.
  // Together the two checks keep i / 2 within the array.
  if (ShortID.size() / 2 > config->ShortID.size()) return Error::New(std::string(kShortIDTooLong));
  if (ShortID.size() % 2 != 0) return Error::New(std::string(kShortIDNotHex));
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    const char* pair = ShortID.data() + i;
    auto [end, ec] = std::from_chars(pair, pair + 2, config->ShortID[i / 2], 16);
    // from_chars stops at the first foreign character without an error, so "1g" parses as 1; only
    // the end position reveals it.
    if (ec != std::errc() || end != pair + 2) return Error::New(std::string(kShortIDNotHex));
  }
  config->SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return RealityConfigPtr(std::move(config));
}

// Fails instead of silently dropping a setting, which would leave a connection without the
// protection it was configured for. The REALITY refusals apply even when `ech_capable` is true.
Error RefuseUnbuiltHandshakes(const Config& config, bool client, bool ech_capable) {
  if (client && !ech_capable && !config.encrypted_client_hello_config_list.empty()) {
    return Error::New("tls: encrypted client hello needs our own TLS 1.3 client; refusing to connect without it");
  }
  if (client && config.reality) {
    return Error::New("tls: a REALITY client stream comes from GetRealityConn only");
  }
  if (!client && config.reality_server) {
    return Error::New("tls: a REALITY server stream comes from ServerStream only");
  }
  if (!client && !ech_capable && config.encrypted_client_hello_keys) {
    return Error::New("tls: ECH keys need our own TLS 1.3 server; refusing to serve without them");
  }
  return {};
}

}  // namespace ferrox::component::tls
