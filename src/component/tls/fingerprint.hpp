// Client TLS fingerprints: the `client-fingerprint` keywords, the browser whose ClientHello each
// one selects, and the client stream that sends it. Every transport that offers the option takes
// its TLS client from here: GetFingerprint with the proxy's keyword, then UClient when found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "component/tls/stream.hpp"

namespace ferrox::component::tls {

// A ClientHello recipe: client name and version ("Chrome", "120"); the seed shapes "Randomized".
struct ClientHelloId {
  std::string client;
  std::string version;
  uint64_t seed = 0;
  bool operator==(const ClientHelloId&) const = default;
};

// The recipe of `keyword` ("chrome", "firefox", … "random", "randomized"); an empty keyword takes
// the settings' global-client-fingerprint. Nothing for "none", an empty default or an unknown keyword (warned about):
// the caller then uses the standard client. Any thread.
std::optional<ClientHelloId> GetFingerprint(std::string_view keyword);

// The edits a caller may make to a recipe's hello before it is sent.
enum class HelloEdit {
  kNone,
  // The ALPN list becomes exactly "http/1.1" (an ALPN extension is added last when the recipe
  // has none): a WebSocket carrier must not be offered h2.
  kWebsocket,
  // No X25519MLKEM768 group or share.
  kRemoveX25519MlKem768,
};

// A client stream over `inner` that sends the ClientHello of `id` (TLS 1.3 only) with `edit`
// applied; nothing is sent before the handshake runs.
Result<StreamPtr> UClient(common::net::ConnPtr inner, ConfigPtr config, const ClientHelloId& id,
                          HelloEdit edit = HelloEdit::kNone);

// The client stream of every TLS carrier: the browser hello of `config->client_fingerprint` (an
// empty keyword takes the global default) through UClient with `edit`, or the standard client
// when no browser is named. REALITY does not come this way (GetRealityConn).
Result<StreamPtr> ClientStream(common::net::ConnPtr inner, ConfigPtr config, HelloEdit edit = HelloEdit::kNone);

}  // namespace ferrox::component::tls
