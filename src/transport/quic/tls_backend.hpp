// What the endpoint's packet protection and random numbers run on, which differs by system: ngtcp2's
// GnuTLS crypto library (tls_backend.cpp), or, where the build has no GnuTLS, ngtcp2's crypto
// callbacks over our own TLS engine's primitives (tls_backend_windows.cpp).
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <span>

#include "component/tls/engine/record.hpp"

namespace ferrox::transport::quic {

// Sets up `ctx` for the packets of a connection that negotiated `suite`; false for a suite whose
// packets cannot be protected here.
bool SuiteCryptoCtx(const component::tls::engine::CipherSuite& suite, ngtcp2_crypto_ctx& ctx);
// The header protection of `hp` (a cipher SuiteCryptoCtx chose) with `key`; false when it cannot be
// set up. FreeHeaderProtection releases it where ngtcp2 does not.
bool InitHeaderProtection(ngtcp2_crypto_cipher_ctx& hp_ctx, const ngtcp2_crypto_cipher& hp,
                          std::span<const uint8_t> key);
void FreeHeaderProtection(ngtcp2_crypto_cipher_ctx& hp_ctx);
void RandomBytes(std::span<uint8_t> out);
// Random bytes for a key that lives as long as the process.
void KeyBytes(std::span<uint8_t> out);

}  // namespace ferrox::transport::quic
