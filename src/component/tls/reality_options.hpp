// REALITY client options: the "reality-opts" block of a proxy, checked once when the proxy is
// built, and the settings every REALITY handshake of that proxy uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "common/structure/fields.hpp"
#include "component/tls/config.hpp"

namespace ferrox::component::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};
using RealityConfigPtr = std::shared_ptr<const RealityConfig>;

struct RealityOptions {
  std::string PublicKey;  // URL-safe base64 without padding; empty: no REALITY
  std::string ShortID;    // hexadecimal, at most 16 digits
  bool SupportX25519MLKEM768 = false;

  FERROX_FIELDS(RealityOptions,
                FERROX_FIELD(PublicKey, R"(proxy:"public-key")"),
                FERROX_FIELD(ShortID, R"(proxy:"short-id,omitempty")"),
                FERROX_FIELD(SupportX25519MLKEM768, R"(proxy:"support-x25519mlkem768,omitempty")"))

  // The checked settings; nullptr (and no error) when the public key is empty.
  Result<RealityConfigPtr> Parse() const;
};

// REALITY runs only through GetRealityConn and ServerStream, and ECH only on a stream that can do
// it (`ech_capable`): the error a stream fails with when `config` asks for what it cannot do
// (`client` tells the side), or no error.
Error RefuseUnbuiltHandshakes(const Config& config, bool client, bool ech_capable = false);

}  // namespace ferrox::component::tls
