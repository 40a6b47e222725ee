/*
 * Runs a QUIC connection's TLS handshake on the project's own engine and feeds the results to
 * ngtcp2. Control enters through two ngtcp2 callbacks: one starts a client's handshake, the other
 * hands over the peer's CRYPTO bytes. While the engine works it calls back through the hooks built
 * in Mode, which submit messages, install keys and exchange transport parameters on the same
 * ngtcp2 connection. A hook that fails leaves its error in err_, and Settle, run after each of
 * those callbacks, turns it into a callback failure or reports completion to ngtcp2 once.
 */
#include "transport/quic/engine_tls.hpp"

#include "component/ca/keypair.hpp"
#include "transport/quic/endpoint_detail.hpp"

namespace ferrox::transport::quic {

namespace engine_tls_detail {

namespace eng = component::tls::engine;

// Application data maps to 1RTT through the return after the switch, which also gives the function
// a value on every path.
ngtcp2_encryption_level NgLevel(eng::QuicLevel level) {
  switch (level) {
    case eng::QuicLevel::kInitial:
      return NGTCP2_ENCRYPTION_LEVEL_INITIAL;
    case eng::QuicLevel::kHandshake:
      return NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE;
    case eng::QuicLevel::kApplication:
      break;
  }
  return NGTCP2_ENCRYPTION_LEVEL_1RTT;
}

}  // namespace engine_tls_detail

using namespace engine_tls_detail;

// The object goes on the heap before the handshake is made because the hooks from Mode capture its
// address; moving the unique_ptr out leaves that address unchanged. A client is only created here
// and starts in ClientInitial, once Initial keys exist to protect its hello.
Result<std::unique_ptr<EngineTls>> EngineTls::New(ngtcp2_conn* conn, bool server, component::tls::ConfigPtr config,
                                                   std::function<void(std::string_view)> key_log) {
  auto t = std::make_unique<EngineTls>(Private{}, conn);
  if (!server) t->key_log_ = std::move(key_log);
  if (server) {
    t->hs_ = TRY(eng::QuicHandshake::Server(std::move(config), t->Mode()));
    if (Error e = t->hs_->Start()) return e;
  } else {
    t->hs_ = TRY(eng::QuicHandshake::Client(std::move(config), t->Mode()));
  }
  return t;
}

// A key pair that does not parse fails here, before a handshake begins. The lambdas hold copies of
// the pair, the verifier and the name, so the config does not depend on `o` staying alive.
Result<component::tls::ConfigPtr> EngineTls::ClientConfig(const ClientOptions& o, std::vector<uint8_t> ech_config_list) {
  auto c = std::make_shared<component::tls::Config>();
  if (!o.cert_chain_pem.empty()) {
    auto pair = TRY(component::ca::X509KeyPair(o.cert_chain_pem, o.key_pem));
    c->get_client_certificate = [pair] { return pair; };
  }
  c->server_name = o.server_name;
  c->next_protos = o.alpn;
  c->min_version = component::tls::kVersionTLS13;
  c->encrypted_client_hello_config_list = std::move(ech_config_list);
  // The caller's verifier judges the chain, as on the GnuTLS road.
  c->insecure_skip_verify = true;
  // With `insecure` set no verifier is installed at all. Otherwise the spans in `chain` borrow the
  // certificate bytes of `st`, so the verifier may use them only during the call.
  if (!o.insecure) {
    c->verify_connection = [verify = o.verify, name = o.server_name](const component::tls::ConnectionState& st) {
      std::vector<std::span<const std::byte>> chain;
      for (const auto& der : st.peer_certificates) chain.push_back(std::as_bytes(std::span(der)));
      if (chain.empty()) return Error::New("quic: the server sent no certificate");
      return verify(chain, name);
    };
  }
  return c;
}

Result<component::tls::ConfigPtr> EngineTls::ServerConfig(const ServerOptions& o) {
  auto c = std::make_shared<component::tls::Config>();
  c->certificates = {TRY(component::ca::X509KeyPair(o.cert_chain_pem, o.key_pem))};
  c->next_protos = o.alpn;
  c->min_version = component::tls::kVersionTLS13;
  c->session_tickets_disabled = true;
  c->encrypted_client_hello_keys = o.ech_keys;
  // The engine asks for the certificate; the caller's verifier judges it once the handshake is
  // through (Settle), as GnuTLS's verify hook does on the other road.
  if (o.verify_client) {
    // Either mode leaves judging the chain to CheckClientChain; they differ in whether a client
    // may answer without a certificate.
    c->client_auth = o.require_client_cert ? component::tls::ClientAuthType::kRequireAnyClientCert
                                           : component::tls::ClientAuthType::kRequestClientCert;
  }
  return c;
}

// Replaces only these entries and leaves the rest of the table as it was. It has to run before the
// ngtcp2 connection is created from the table, since ngtcp2 copies it then.
void EngineTls::Hook(ngtcp2_callbacks& cb, bool server) {
  if (!server) cb.client_initial = ClientInitial;
  cb.recv_crypto_data = RecvCryptoData;
}

eng::QuicMode EngineTls::Mode() {
  eng::QuicMode m;
  m.transport_params = [this] {
    std::array<uint8_t, 512> buf;
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, buf.data(), buf.size());
    if (n < 0) {
      // The hook can only return bytes, so the failure waits in err_ for the next Settle; the
      // first error is kept, as later ones tend to follow from it.
      if (!err_) err_ = NgError("transport parameters", static_cast<int>(n));
      return eng::Bytes{};
    }
    return eng::Bytes(buf.begin(), buf.begin() + n);
  };
  m.send = [this](eng::QuicLevel level, eng::ByteView data) {
    const int rv = ngtcp2_conn_submit_crypto_data(conn_, NgLevel(level), data.data(), data.size());
    if (rv != 0 && !err_) err_ = NgError("crypto data", rv);
  };
  m.alert = [this](eng::AlertCode code) { ngtcp2_conn_set_tls_alert(conn_, static_cast<uint8_t>(code)); };
  m.secret = [this](bool write, eng::QuicLevel level, const eng::CipherSuite& suite, eng::ByteView secret) {
    if (Error e = Install(write, level, suite, secret); e && !err_) err_ = e;
    if (key_log_) {
      // Only a client has a key log, so a written secret is the client's and a read one the
      // server's. The handshake write secret, for example, gives "CLIENT_HANDSHAKE_TRAFFIC_SECRET
      // ", the random in hex, a space and the secret in hex.
      std::string line = write ? "CLIENT_" : "SERVER_";
      line += level == eng::QuicLevel::kHandshake ? "HANDSHAKE_TRAFFIC_SECRET " : "TRAFFIC_SECRET_0 ";
      for (uint8_t b : hs_->ClientRandom()) line += fmt::format("{:02x}", b);
      line += ' ';
      for (uint8_t b : secret) line += fmt::format("{:02x}", b);
      key_log_(line);
    }
  };
  m.peer_params = [this](eng::ByteView params) -> std::optional<std::string> {
    // Decoding and applying are one call, so parameters that fail to decode are refused with the
    // text below.
    if (ngtcp2_conn_decode_and_set_remote_transport_params(conn_, params.data(), params.size()) != 0) {
      return "the peer's QUIC transport parameters are invalid";
    }
    return std::nullopt;
  };
  return m;
}

Error EngineTls::Install(bool write, eng::QuicLevel level, const eng::CipherSuite& suite, eng::ByteView secret) {
  // Both directions and both levels share one suite, so the first secret to arrive sets the
  // context. It must be set before any key is installed, as the lengths and ciphers below are read
  // back from it.
  if (!ctx_set_) {
    ngtcp2_crypto_ctx ctx{};
    if (!SuiteCryptoCtx(suite, ctx)) return Error::Format("quic: no packet protection for {}", suite.name);
    ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
    ctx_set_ = true;
  }
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn_);
  // QUIC version 1's packet keys from the traffic secret.
  const size_t ivlen = ngtcp2_crypto_packet_protection_ivlen(&ctx->aead);
  // For AES-128-GCM this makes a 16-byte key, a 12-byte IV and a 16-byte header protection key.
  const eng::Bytes key = eng::HkdfExpandLabel(suite.hash, secret, "quic key", {}, suite.key_size);
  const eng::Bytes iv = eng::HkdfExpandLabel(suite.hash, secret, "quic iv", {}, ivlen);
  const eng::Bytes hp_key = eng::HkdfExpandLabel(suite.hash, secret, "quic hp", {}, suite.key_size);

  ngtcp2_crypto_aead_ctx aead_ctx{};
  const int init = write ? ngtcp2_crypto_aead_ctx_encrypt_init(&aead_ctx, &ctx->aead, key.data(), ivlen)
                         : ngtcp2_crypto_aead_ctx_decrypt_init(&aead_ctx, &ctx->aead, key.data(), ivlen);
  if (init != 0) return Error::New("quic: cannot set up packet protection");
  ngtcp2_crypto_cipher_ctx hp_ctx{};
  if (!InitHeaderProtection(hp_ctx, ctx->hp, hp_key)) {
    ngtcp2_crypto_aead_ctx_free(&aead_ctx);
    return Error::New("quic: cannot set up header protection");
  }
  int rv;
  if (level == eng::QuicLevel::kHandshake) {
    rv = write ? ngtcp2_conn_install_tx_handshake_key(conn_, &aead_ctx, iv.data(), ivlen, &hp_ctx)
               : ngtcp2_conn_install_rx_handshake_key(conn_, &aead_ctx, iv.data(), ivlen, &hp_ctx);
  } else {
    // The 1RTT calls also take the secret itself, because ngtcp2 derives the next generation from
    // it at a key update. Handshake keys are never updated, so their calls do without.
    rv = write ? ngtcp2_conn_install_tx_key(conn_, secret.data(), secret.size(), &aead_ctx, iv.data(), ivlen, &hp_ctx)
               : ngtcp2_conn_install_rx_key(conn_, secret.data(), secret.size(), &aead_ctx, iv.data(), ivlen, &hp_ctx);
  }
  // ngtcp2 owns both cipher contexts once an install succeeds; after a failure they are still ours
  // to free.
  if (rv != 0) {
    ngtcp2_crypto_aead_ctx_free(&aead_ctx);
    FreeHeaderProtection(hp_ctx);
    return NgError("install key", rv);
  }
  return {};
}

int EngineTls::ClientInitial(ngtcp2_conn* conn, void* user_data) {
  // The Initial keys come from the server's connection ID as we chose it: ngtcp2's Retry callback
  // derives and installs exactly those for the ID it is given.
  ngtcp2_pkt_hd hd{};
  // The retry callback reads the ID from the header's source ID field, so our destination ID is
  // put there and the other fields stay zero.
  hd.scid = *ngtcp2_conn_get_dcid(conn);
  if (const int rv = ngtcp2_crypto_recv_retry_cb(conn, &hd, user_data); rv != 0) return rv;
  auto& t = *Callbacks::C(user_data).engine_tls_;
  return t.Settle(user_data, t.hs_->Start());
}

// The offset is ignored because ngtcp2 delivers the bytes of a level in order and without gaps.
// CRYPTO frames do not occur at the 0-RTT level, so that falls to the error case.
int EngineTls::RecvCryptoData(ngtcp2_conn*, ngtcp2_encryption_level level, uint64_t, const uint8_t* data, size_t datalen,
                              void* user_data) {
  auto& t = *Callbacks::C(user_data).engine_tls_;
  eng::QuicLevel l;
  switch (level) {
    case NGTCP2_ENCRYPTION_LEVEL_INITIAL:
      l = eng::QuicLevel::kInitial;
      break;
    case NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE:
      l = eng::QuicLevel::kHandshake;
      break;
    case NGTCP2_ENCRYPTION_LEVEL_1RTT:
      l = eng::QuicLevel::kApplication;
      break;
    default:
      return NGTCP2_ERR_CRYPTO;
  }
  return t.Settle(user_data, t.hs_->Receive(l, {data, datalen}));
}

// The engine's own error wins over one stored by a hook, and an existing close reason is not
// overwritten.
int EngineTls::Settle(void* user_data, Error err) {
  if (!err) err = err_;
  if (err) {
    auto& c = Callbacks::C(user_data);
    if (!c.close_error_) c.close_error_ = Error::Wrap("quic: handshake", err);
    return NGTCP2_ERR_CRYPTO;
  }
  // Data arriving after completion, such as a session ticket, comes through here again;
  // told_complete_ keeps the check and the notice from repeating. The client's chain is judged
  // first, so ngtcp2 never hears of completion for a refused client.
  if (hs_->Complete() && !told_complete_) {
    if (Error e = CheckClientChain(user_data)) {
      // QUIC reports a TLS alert as 0x100 plus its number, so bad_certificate, 42, becomes 0x12a.
      ngtcp2_conn_set_tls_alert(conn_, static_cast<uint8_t>(eng::AlertCode::kBadCertificate));
      auto& c = Callbacks::C(user_data);
      if (!c.close_error_) c.close_error_ = e;
      return NGTCP2_ERR_CRYPTO;
    }
    told_complete_ = true;
    ngtcp2_conn_tls_handshake_completed(conn_);
  }
  return 0;
}

// Returns no error on a client connection or where no verifier was set.
Error EngineTls::CheckClientChain(void* user_data) const {
  auto& c = Callbacks::C(user_data);
  if (!c.server_ || !c.verify_) return {};
  const auto state = hs_->State();
  // None sent: the handshake itself refused that when one is required.
  if (state.peer_certificates.empty()) return {};
  std::vector<std::span<const std::byte>> chain;
  for (const auto& der : state.peer_certificates) chain.push_back(std::as_bytes(std::span(der)));
  return c.verify_(chain, c.server_name_);
}

// Empty until the handshake completes.
std::string EngineTls::Alpn() const { return hs_->Complete() ? hs_->State().negotiated_protocol : std::string(); }

Result<std::vector<std::byte>> EngineTls::ExportKeyingMaterial(std::string_view label, std::span<const std::byte> context,
                                                               size_t length) const {
  auto out = TRY(hs_->ExportKeyingMaterial(
      label, {reinterpret_cast<const uint8_t*>(context.data()), context.size()}, length));
  const auto* b = reinterpret_cast<const std::byte*>(out.data());
  return std::vector<std::byte>(b, b + out.size());
}

}  // namespace ferrox::transport::quic
