// The GnuTLS road of a connection's TLS: its session set up for a client or a server, the check of
// the peer's chain, key log lines, the exporter and the protocol chosen. A client with ECH and a
// server answering ECH take our own engine instead (engine_tls.cpp).
#include "transport/quic/engine_tls.hpp"
#include "transport/quic/gnutls_detail.hpp"

namespace ferrox::transport::quic {

// Sets up TLS for one connection on either of two roads. With GnuTLS the session must exist before
// InitCommon runs, while credentials, ticket data and the certificate check are attached after it.
// The hooks find their connection again through the pointer ConfigureSession stores in the
// session. On the engine road session_ stays null, and the methods below use that, or engine_tls_,
// to tell which road they are on. A client without an ECH config list gets an empty ConfigPtr
// back, which marks the GnuTLS road.
Result<component::tls::ConfigPtr> Connection::InitClientTls(const ClientOptions& o,
                                                           std::vector<uint8_t> ech_config_list) {
  if (ech_config_list.empty()) {
    TRY_VOID(InitGnutlsClient(o));
    return component::tls::ConfigPtr();
  }
  auto engine = TRY(EngineTls::ClientConfig(o, std::move(ech_config_list)));
  TRY_VOID(InitCommon(o));
  return engine;
}

Result<void> Connection::InitGnutlsClient(const ClientOptions& o) {
  int rv = gnutls_certificate_allocate_credentials(&client_cred_);
  if (rv != 0) return Gnutls("credentials", rv);
  if (!o.cert_chain_pem.empty()) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(o.cert_chain_pem.data())),
                        static_cast<unsigned>(o.cert_chain_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(o.key_pem.data())),
                       static_cast<unsigned>(o.key_pem.size())};
    // Only a negative value is an error here: GnuTLS can report success as the index of the pair.
    rv = gnutls_certificate_set_x509_key_mem(client_cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Gnutls("client certificate", rv);
  }
  // A remembered ticket resumes the session; the early dial also offers 0-RTT data with it.
  const std::vector<uint8_t> ticket = TakeTicket(o);
  // TakeTicket has just filled ticket_params_, so it must run first, and gnutls_init below needs
  // the answer for its flags. A ticket stored without transport parameters still resumes the
  // session, but sends no 0-RTT data.
  early_attempted_ = o.early_data && !ticket.empty() && !ticket_params_.empty();
  rv = gnutls_init(&session_,
                   GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | (early_attempted_ ? GNUTLS_ENABLE_EARLY_DATA : 0));
  if (rv != 0) return Gnutls("init", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Error::New("quic: tls setup failed");
  TRY_VOID(InitCommon(o));
  // A ticket GnuTLS cannot load does not fail the dial: the handshake runs in full and nothing is
  // sent early.
  if (!ticket.empty() && gnutls_session_set_data(session_, ticket.data(), ticket.size()) != 0) early_attempted_ = false;
  // Runs after each ticket message is processed; NewTicket files the ticket under the slot
  // TakeTicket computed for this dial.
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     GnutlsHooks::NewTicket);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, client_cred_);
  if (rv != 0) return Gnutls("credentials", rv);
  if (!o.server_name.empty() && !common::net::IPAddr::Parse(o.server_name).has_value()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, o.server_name.data(), o.server_name.size());
  }
  // GnuTLS checks no chain by itself, so an insecure client accepts whatever is shown. A resumed
  // handshake shows no chain either; TakeTicket has already put the stored one to the verifier.
  if (!o.insecure) gnutls_session_set_verify_function(session_, GnutlsHooks::Verify);
  return {};
}

Result<void> Connection::InitServerTls(const ServerOptions& o, const ServerCredentials& cred, bool engine) {
  int rv;
  if (!engine) {
    // Automatic tickets are off because OnHandshakeCompleted sends exactly one itself. QUIC does
    // not use TLS's EndOfEarlyData message, hence the last fixed flag.
    rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA |
                                    (o.early_data ? GNUTLS_ENABLE_EARLY_DATA : 0));
    if (rv != 0) return Gnutls("init", rv);
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return Error::New("quic: tls setup failed");
  }
  TRY_VOID(InitCommon(o));
  if (!engine) {
    // GnuTLS keeps only the raw pointer, so the connection holds its own share: the server may
    // load a new certificate while this session still uses the old one.
    server_cred_ = cred;
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred.get());
    if (rv != 0) return Gnutls("credentials", rv);
    if (o.verify_client) {
      verify_ = o.verify_client;
      // With REQUEST a client may answer without a certificate, and Verify lets that pass; with
      // REQUIRE GnuTLS fails the handshake.
      gnutls_certificate_server_set_request(session_, o.require_client_cert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
      gnutls_session_set_verify_function(session_, GnutlsHooks::Verify);
    }
  } else {
    verify_ = o.verify_client;
  }
  return {};
}

Result<void> Connection::ConfigureSession(const Options& o) {
  if (!session_) return {};  // our own engine's handshake
  int rv = gnutls_priority_set_direct(session_, kPriority, nullptr);
  if (rv != 0) return Gnutls("priority", rv);
  // The session stores just this pointer, so ref_ must live as long as any hook can run.
  gnutls_session_set_ptr(session_, ref_.get());
  key_log_ = o.key_log;
  if (key_log_) gnutls_session_set_keylog_function(session_, GnutlsHooks::KeyLog);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : o.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    // Mandatory means a handshake with no protocol in common fails; an empty list skips ALPN
    // altogether. GnuTLS copies the names, so protos may go out of scope.
    rv = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return Gnutls("alpn", rv);
  }
  return {};
}

// The session goes first because it refers to the credentials. Neither pointer is cleared, so this
// runs once, after the last use of the session. A server's credentials are released through
// server_cred_ instead.
void Connection::FreeSession() {
  if (session_) gnutls_deinit(session_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

Result<std::vector<std::byte>> Connection::ExportKeyingMaterial(std::string_view label,
                                                                std::span<const std::byte> context,
                                                                size_t length) const {
  if (engine_tls_ && handshake_done_) return engine_tls_->ExportKeyingMaterial(label, context, length);
  if (!session_ || !handshake_done_) return Error::New("quic: handshake not complete");
  std::vector<std::byte> out(length);
  // TLS 1.3 is the only version kPriority allows, and there an empty context yields the same bytes
  // as none.
  const int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), length,
                                    reinterpret_cast<char*>(out.data()));
  if (rv != 0) return Gnutls("exporter", rv);
  return out;
}

std::string Connection::Alpn() const {
  if (engine_tls_) return engine_tls_->Alpn();
  gnutls_datum_t p{};
  if (!session_ || gnutls_alpn_get_selected_protocol(session_, &p) != 0) return {};
  // The name lies in the session's memory, so it is copied out. Before a protocol is agreed the
  // result is empty.
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

namespace {

Result<ServerCredentials> NewCredentials(std::string& chain_pem, std::string& key_pem) {
  gnutls_certificate_credentials_t raw = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&raw);
  if (rv != 0) return Gnutls("credentials", rv);
  // Owned from here on, so the error return below frees the credentials too.
  ServerCredentials cred(raw, gnutls_certificate_free_credentials);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(chain_pem.data()), static_cast<unsigned>(chain_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(key_pem.data()), static_cast<unsigned>(key_pem.size())};
  rv = gnutls_certificate_set_x509_key_mem(cred.get(), &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Gnutls("certificate", rv);
  return cred;
}

}  // namespace

Result<void> Server::LoadCredentials() {
  // A pair that fails to load returns before the assignment, so cred_ keeps its earlier value.
  cred_ = TRY(NewCredentials(options_.cert_chain_pem, options_.key_pem));
  if (options_.ech_keys) engine_config_ = TRY(EngineTls::ServerConfig(options_));
  return {};
}

// Hands the peer's chain to the caller's verifier.
int GnutlsHooks::Verify(gnutls_session_t session) {
  auto* ref = static_cast<Connection::ConnRef*>(gnutls_session_get_ptr(session));
  auto& c = *ref->self;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    // A client may send none when none is required (GnuTLS refuses it itself otherwise).
    if (c.server_) return 0;
    // The hook can only return a number to GnuTLS; the reason is kept in close_error_.
    c.close_error_ = Error::New("quic: the server sent no certificate");
    return -1;
  }
  // The spans borrow GnuTLS's memory, leaf certificate first, and hold only during this call: a
  // verifier that needs the chain later must copy it.
  std::vector<std::span<const std::byte>> chain;
  for (unsigned i = 0; i < n; ++i) {
    chain.emplace_back(reinterpret_cast<const std::byte*>(certs[i].data), certs[i].size);
  }
  // An Error that tests true is a refusal, and the nonzero return aborts the handshake.
  if (Error err = c.verify_(chain, c.server_name_)) {
    c.close_error_ = err;
    return -1;
  }
  return 0;
}

// One key log line: the label, the client's random and the secret, in hex.
int GnutlsHooks::KeyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  auto* ref = static_cast<Connection::ConnRef*>(gnutls_session_get_ptr(session));
  gnutls_datum_t client_random{}, server_random{};
  gnutls_session_get_random(session, &client_random, &server_random);
  std::string line = label;
  for (const gnutls_datum_t* d : {static_cast<const gnutls_datum_t*>(&client_random), secret}) {
    line += ' ';
    // Two digits per byte, so 0x0a becomes "0a" and a 32-byte random takes 64 characters.
    for (unsigned i = 0; i < d->size; ++i) line += fmt::format("{:02x}", d->data[i]);
  }
  // Never empty here: ConfigureSession installs this hook only when key_log_ is set.
  ref->self->key_log_(line);
  return 0;
}

}  // namespace ferrox::transport::quic
