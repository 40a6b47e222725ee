// The handshake carried by QUIC instead of records: its messages travel in CRYPTO frames at the
// encryption level they belong to, there is no change_cipher_spec, each traffic secret goes to
// the transport (which protects its packets with it), and the transport parameters of both sides
// ride in their own extension.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "component/tls/engine/record.hpp"

namespace ferrox::component::tls::engine {

enum class QuicLevel : uint8_t { kInitial, kHandshake, kApplication };

struct QuicMode {
  // Our transport parameters, asked for when the hello or EncryptedExtensions is built (a server
  // learns the client's first).
  std::function<Bytes()> transport_params;
  // Handshake bytes to send at `level`, in order.
  std::function<void(QuicLevel level, ByteView data)> send;
  // The alert that ends the handshake (the transport closes with it).
  std::function<void(AlertCode code)> alert;
  // A traffic secret: ours (`write`) or the peer's, for `level`, under `suite`.
  std::function<void(bool write, QuicLevel level, const CipherSuite& suite, ByteView secret)> secret;
  // The peer's transport parameters; a text when the transport refuses them.
  std::function<std::optional<std::string>(ByteView params)> peer_params;
};

}  // namespace ferrox::component::tls::engine
