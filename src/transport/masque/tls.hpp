// How a MASQUE client proves itself and knows its server: a short-lived self-signed certificate
// made from the client's own ECDSA key, and a server accepted only for the ECDSA public key it
// presents (no chain, no name: the key is the whole trust).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "component/ca/x509.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::masque {

// An EC private key in SEC 1 DER form, and a public key in DER subject-public-key-info form; the
// errors are the parser's own texts (the caller says which key failed).
Result<component::ca::PKeyHandle> ParseECPrivateKey(std::span<const uint8_t> der);
Result<component::ca::PKeyHandle> ParsePublicKey(std::span<const uint8_t> der);
bool IsECKey(const component::ca::PKeyHandle& key);

// The client certificate for `key`: serial 0, empty subject and issuer, valid from now for 24
// hours, signed by the key itself. One DER certificate.
Result<component::ca::DerBytes> GenerateCert(const component::ca::PKeyHandle& key);

// Accepts a server whose every certificate carries `trusted` (an ECDSA key); the errors of all
// certificates are joined.
quic::CertVerifier PinnedKeyVerifier(component::ca::PKeyHandle trusted);

// The QUIC client settings of the tunnel's connection: the client certificate (made now), ALPN
// "h3", the server name and the pinned server key.
Result<quic::ClientOptions> PrepareTlsConfig(const component::ca::PKeyHandle& key,
                                             const component::ca::PKeyHandle& server_key, std::string server_name);

}  // namespace ferrox::transport::masque
