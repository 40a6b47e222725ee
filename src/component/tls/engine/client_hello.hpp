// ClientHello messages: a recipe says what a hello offers and in which order (a browser's, or the
// plain one of our own client); Build renders one from a recipe and the connection's values, and
// ParseClientHello reads one back (the server side, tests, fuzzing).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "component/tls/engine/crypto.hpp"

namespace ferrox::component::tls::engine {

// Extension code points.
namespace ext {
inline constexpr uint16_t kServerName = 0x0000;
inline constexpr uint16_t kStatusRequest = 0x0005;
inline constexpr uint16_t kSupportedGroups = 0x000a;
inline constexpr uint16_t kEcPointFormats = 0x000b;
inline constexpr uint16_t kSignatureAlgorithms = 0x000d;
inline constexpr uint16_t kAlpn = 0x0010;
inline constexpr uint16_t kSct = 0x0012;
inline constexpr uint16_t kPadding = 0x0015;
inline constexpr uint16_t kExtendedMasterSecret = 0x0017;
inline constexpr uint16_t kCompressCertificate = 0x001b;
inline constexpr uint16_t kRecordSizeLimit = 0x001c;
inline constexpr uint16_t kDelegatedCredentials = 0x0022;
inline constexpr uint16_t kSessionTicket = 0x0023;
inline constexpr uint16_t kPreSharedKey = 0x0029;
inline constexpr uint16_t kEarlyData = 0x002a;
inline constexpr uint16_t kSupportedVersions = 0x002b;
inline constexpr uint16_t kCookie = 0x002c;
inline constexpr uint16_t kPskKeyExchangeModes = 0x002d;
inline constexpr uint16_t kKeyShare = 0x0033;
inline constexpr uint16_t kQuicTransportParameters = 0x0039;
inline constexpr uint16_t kAlpsOld = 0x4469;
inline constexpr uint16_t kAlpsNew = 0x44cd;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
// Placeholders of a recipe, replaced by a GREASE value drawn per connection: in an extension
// list the first is sent empty and the second with one zero byte; in every other list kGrease
// stands for the connection's value of that list.
inline constexpr uint16_t kGrease = 0x0a0a;
inline constexpr uint16_t kGreaseLast = 0x1a1a;
}  // namespace ext

enum class EchGrease : uint8_t {
  kNone,
  kChrome,   // AES-128-GCM, payload of 144, 176, 208 or 240 bytes
  kFirefox,  // AES-128-GCM or ChaCha20-Poly1305, payload of 239 bytes
};

struct Recipe {
  std::vector<uint16_t> cipher_suites;
  // Extension order, without padding and pre_shared_key (the builder places them last).
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_share_groups;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cert_compression;
  std::vector<uint16_t> delegated_credentials;
  // The ALPN list a browser always offers; unset: the connection's own list (none: no extension).
  std::optional<std::vector<std::string>> alpn;
  // Permute the extensions, all but the GREASE ones, per connection.
  bool shuffle = false;
  // Pad a hello of 256..511 bytes to 512.
  bool pad = false;
  EchGrease ech_grease = EchGrease::kNone;
};

// The values of one connection that go into its hello.
struct HelloInput {
  std::string server_name;  // no extension for an empty name or an IP literal
  std::vector<std::string> alpn;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  struct Share {
    uint16_t group;
    Bytes key;
  };
  std::vector<Share> key_shares;  // the shares of real groups; GREASE shares come from the recipe
  Bytes cookie;
  struct Psk {
    Bytes identity;
    uint32_t obfuscated_age;
    size_t binder_size;
  };
  std::vector<Psk> psks;
  // GREASE values, drawn once per connection and kept for a second hello.
  struct GreaseValues {
    uint16_t cipher, ext_first, ext_last, group, version;
  } grease{};
  // The extension order of this connection (a shuffled recipe draws it once).
  std::vector<uint16_t> order;
  // ECH GREASE bytes of this connection.
  Bytes ech_grease;
  // Over QUIC: our transport parameters.
  Bytes quic_transport_params;
};

// Draws the per-connection values of `recipe` into `input`: GREASE values, the extension order
// and ECH GREASE bytes.
void DrawPerConnection(const Recipe& recipe, HelloInput& input);

struct BuiltHello {
  Bytes message;  // handshake header included
  // Where the binders list (its 2-byte length first) starts in `message`; 0 without PSK.
  size_t binders_offset = 0;
};
BuiltHello BuildClientHello(const Recipe& recipe, const HelloInput& input);

// A ClientHello as received.
struct ClientHelloInfo {
  uint16_t legacy_version = 0;
  ByteView random;
  ByteView session_id;
  std::vector<uint16_t> cipher_suites;
  struct Extension {
    uint16_t type;
    ByteView data;
  };
  std::vector<Extension> extensions;
  std::string server_name;
  std::vector<std::string> alpn;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> point_formats;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> versions;
  std::vector<HelloInput::Share> key_shares;
  std::vector<uint8_t> psk_modes;
  Bytes cookie;
  struct Identity {
    Bytes identity;
    uint32_t obfuscated_age;
  };
  std::vector<Identity> psk_identities;
  std::vector<Bytes> psk_binders;
  size_t binders_offset = 0;  // in the body (after the 4-byte header)
  bool early_data = false;
  const Extension* Find(uint16_t type) const;
};
// Parses a ClientHello body (without the handshake header); the views point into `body`.
Result<ClientHelloInfo> ParseClientHello(ByteView body);

}  // namespace ferrox::component::tls::engine
