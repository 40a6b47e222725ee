// The TLS 1.2 side of the Restls client: a full ECDHE handshake with the borrowed server (AEAD
// suites only), whose hello proves the password through the MACs of the three key-exchange public
// keys prepared before it, and whose server Finished carries the Restls server's mask. Afterwards
// the session keys remain for the handshake server's late records and the close_notify.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "component/tls/config.hpp"
#include "component/tls/engine/client_hello.hpp"
#include "transport/restls/record.hpp"

namespace ferrox::transport::restls {

// The session ID of a TLS 1.2 hint: MACs of the X25519, P-256 and P-384 public keys, 11/11/10
// bytes; with a session ticket 8 bytes each and the ticket's 8 last.
std::array<std::byte, 32> Tls12HelloAuth(const Secret& secret, std::span<const std::byte> x25519,
                                         std::span<const std::byte> p256, std::span<const std::byte> p384,
                                         std::span<const std::byte> ticket = {});

class Tls12Session {
 public:
  // Runs the handshake over `conn` with the hello of `recipe` (which must offer TLS 1.3 too, as
  // the Restls server requires). Fails when the server negotiates anything but TLS 1.2 with an
  // ECDHE key exchange and an AEAD suite, or when the handshake itself fails; a server that does
  // not prove the password is no failure here (see Authenticated).
  static Task<Result<std::unique_ptr<Tls12Session>>> Handshake(common::net::ConnPtr conn, const Secret& secret,
                                                                component::tls::ConfigPtr config,
                                                                component::tls::engine::Recipe recipe);
  ~Tls12Session();

  // Whether the server's Finished opened only with the mask undone.
  bool Authenticated() const { return authenticated_; }
  // An AES-GCM suite: the client's Restls records carry an explicit nonce.
  bool ExplicitNonce() const { return gcm_; }
  // The server's Restls records carry the running explicit nonce, and the handshake server's
  // records were rewritten to it.
  bool Parroting() const { return parroting_; }
  std::span<const std::byte> ServerRandom() const { return server_random_; }

  // Opens a record of the handshake server relayed after the handshake (`record` whole, header
  // included), in place: its content type and plaintext, or an error when it does not open.
  struct Opened {
    uint8_t type;
    std::span<const std::byte> text;
  };
  Result<Opened> OpenGenuine(std::span<std::byte> record);
  // The close_notify alert under the session's write key.
  std::vector<std::byte> CloseNotify();

  struct Direction;

 private:
  Tls12Session();
  std::unique_ptr<Direction> read_, write_;
  bool authenticated_ = false;
  bool gcm_ = false;
  bool parroting_ = false;
  std::vector<std::byte> server_random_;
  uint64_t genuine_ = 0;  // handshake-server records received after the handshake
};

}  // namespace ferrox::transport::restls
