// The GnuTLS road of the endpoint's TLS (the files that set up, check and resume its sessions):
// what they share beyond endpoint_detail.hpp.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>
#include <string>
#include <unordered_map>

#include "transport/quic/endpoint_detail.hpp"

namespace ferrox::transport::quic {

namespace endpoint_detail {

constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

inline Error Gnutls(std::string_view what, int code) {
  return Error::Format("quic: {}: {}", what, gnutls_strerror(code));
}

}  // namespace endpoint_detail

// GnuTLS's hooks into the connection whose session calls them.
struct GnutlsHooks {
  static int Verify(gnutls_session_t session);
  static int KeyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);
  static int NewTicket(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                       const gnutls_datum_t* msg);
};

// The ClientHellos with 0-RTT data a server has taken, until GnuTLS's window for each has passed:
// a second one is a replay, and its early data is refused.
struct Server::AntiReplay {
  gnutls_anti_replay_t check = nullptr;
  std::unordered_map<std::string, time_t> seen;
  size_t adds = 0;
  ~AntiReplay() {
    if (check) gnutls_anti_replay_deinit(check);
  }
  static int Add(void* self, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t* data);
};

}  // namespace ferrox::transport::quic
