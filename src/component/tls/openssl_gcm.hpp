// AES-GCM for OpenSSL's record layer from our own wide-vector GCM (common/frame/gcm_vaes.hpp),
// offered to OpenSSL as a provider of its own. The Debian libcrypto seals with narrower code, and
// on processors that have the AVX-512 AES instructions its GCM was a quarter of the CPU of a bulk
// TLS connection; the handshake, the records' framing and every check stay OpenSSL's.
//
// Only the TLS contexts ask for it (by the property query below): every other fetch of AES-GCM in
// the process keeps the default provider's, which comes first wherever nothing is asked for.
// TLS 1.3 records are sealed and opened here; TLS 1.2's record mode (fixed and explicit nonce
// parts, its own additional data) is handed to the default provider's GCM.
#pragma once

namespace ferrox::component::tls {

// The property query that prefers our GCM, for SSL_CTX_new_ex; nullptr where the processor or the
// system lacks what it needs (OpenSSL's own GCM then serves as before). The provider is loaded on
// the first call.
const char* GcmPropertyQuery();

}  // namespace ferrox::component::tls
