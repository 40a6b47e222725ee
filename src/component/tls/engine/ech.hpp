// Encrypted ClientHello on the wire: the client seals its real (inner) hello to a key the server
// published and sends it inside an outer hello that names only the public name; the server opens
// it and, by a confirmation hidden in its random, tells the client it answered the inner one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "component/tls/config.hpp"
#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/hpke.hpp"
#include "component/tls/engine/record.hpp"

namespace ferrox::component::tls::engine::ech {

inline constexpr uint16_t kOuterExtensions = 0xfd00;
inline constexpr uint8_t kTypeOuter = 0;
inline constexpr uint8_t kTypeInner = 1;
// Where the 8 confirmation bytes sit in a ServerHello message: the end of its random.
inline constexpr size_t kConfirmationOffset = 4 + 2 + 24;
inline constexpr size_t kConfirmationSize = 8;

// The configuration a client seals to: the first of a list with our KEM, a suite we run and no
// mandatory extension we do not know.
struct ClientConfig {
  Bytes raw;  // the whole ECHConfig, header included
  uint8_t config_id = 0;
  Bytes public_key;
  hpke::Suite suite;
  uint8_t max_name_length = 0;
  std::string public_name;
};
Result<ClientConfig> PickConfig(ByteView config_list);

// HPKE's info: "tls ech", a zero byte and the ECHConfig.
Bytes HpkeInfo(ByteView config_raw);

// The body of the outer extension with a zero payload of `payload_size` bytes, filled in once
// the hello it sits in (the AAD) is final.
Bytes OuterExtension(const hpke::Suite& suite, uint8_t config_id, ByteView enc, size_t payload_size);
// Where the payload of the outer extension starts in a ClientHello message; 0 when there is none.
size_t PayloadOffset(ByteView hello_message);

// EncodedClientHelloInner: the inner hello's body, built with an empty session id, padded so that
// the length tells little about the name.
Bytes PadInner(Bytes encoded_body, const std::string& server_name, uint8_t max_name_length);

// The 8 bytes a server that accepted ECH puts at the end of its random: from the inner hello's
// random and the hash of the inner transcript up to the ServerHello with those bytes zero. A
// HelloRetryRequest carries its own 8 bytes, in its ECH extension, under the other label.
inline constexpr std::string_view kAcceptLabel = "ech accept confirmation";
inline constexpr std::string_view kRetryAcceptLabel = "hrr ech accept confirmation";
Bytes AcceptConfirmation(HashId hash, ByteView inner_random, ByteView transcript_hash,
                         std::string_view label = kAcceptLabel);

struct OuterOffer {
  hpke::Suite suite;
  uint8_t config_id = 0;
  ByteView enc;
  ByteView payload;
};
// The outer extension's fields; nullopt when it is not an outer one or is malformed.
std::optional<OuterOffer> ParseOuter(ByteView ext_body);

// The inner ClientHello message (header included) from the decrypted EncodedClientHelloInner:
// the session id comes back from the outer hello and compressed extensions are copied from it.
Result<Bytes> DecodeInner(ByteView encoded, const ClientHelloInfo& outer);

// What a server keeps of the offer it accepted: the hello that answers a HelloRetryRequest must
// be sealed to the same configuration and suite, under the same HPKE context.
struct Acceptance {
  uint8_t config_id = 0;
  hpke::Suite suite;
  std::optional<hpke::Context> context;
};

// The server's reading of an outer hello (`message` with its header, `outer` its parse): the
// inner hello message when ECH is accepted, nothing when the outer hello stands (no offer, or
// one none of `keys` opens), or the fault of a client that broke the rules. Without `accepted`
// the hello is a first one and `accepted` is set when it opens; with it, the hello answers a
// HelloRetryRequest and must open under it.
using InnerHello = std::variant<std::monostate, Bytes, Fault>;
InnerHello OpenInnerHello(const EchServerKeys& keys, std::optional<Acceptance>& accepted, ByteView message,
                          const ClientHelloInfo& outer);

// The ECHConfigList of the keys a server offers as retry configurations; empty when none.
Bytes RetryConfigs(const EchServerKeys& keys);

}  // namespace ferrox::component::tls::engine::ech
