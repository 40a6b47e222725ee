// A connection's TLS on our own TLS 1.3 engine instead of GnuTLS, for what GnuTLS cannot do: an
// encrypted ClientHello, and answering one. The engine's handshake messages go into CRYPTO
// frames by level, the secrets it derives become ngtcp2's packet keys (protected by the system's
// primitives beneath: tls_backend.hpp), the transport parameters ride in the engine's hellos, and
// key updates stay with ngtcp2.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <memory>
#include <string>
#include <vector>

#include "component/tls/engine/quic_handshake.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {

class EngineTls {
 public:
  // Right after ngtcp2's connection is made, with the callbacks Hook set. A server starts
  // waiting for the client's hello at once.
  // A client's `key_log` gets its secrets as key log lines (named by the hello's random on the
  // wire).
  static Result<std::unique_ptr<EngineTls>> New(ngtcp2_conn* conn, bool server, component::tls::ConfigPtr config,
                                                std::function<void(std::string_view)> key_log = nullptr);
  // Puts the engine's handshake callbacks in place of ngtcp2's GnuTLS ones.
  static void Hook(ngtcp2_callbacks& cb, bool server);
  // The engine's configurations: a client's sealing its hello to `ech_config_list`, with the
  // caller's verifier judging the chain; a server's with the certificate and the ECH keys.
  static Result<component::tls::ConfigPtr> ClientConfig(const ClientOptions& o, std::vector<uint8_t> ech_config_list);
  static Result<component::tls::ConfigPtr> ServerConfig(const ServerOptions& o);

  std::string Alpn() const;
  Result<std::vector<std::byte>> ExportKeyingMaterial(std::string_view label, std::span<const std::byte> context,
                                                      size_t length) const;

  struct Private {};
  EngineTls(Private, ngtcp2_conn* conn) : conn_(conn) {}

 private:
  static int ClientInitial(ngtcp2_conn* conn, void* user_data);
  static int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_encryption_level level, uint64_t offset, const uint8_t* data,
                            size_t datalen, void* user_data);
  component::tls::engine::QuicMode Mode();
  // Installs the packet keys of one direction and level from a traffic secret.
  Error Install(bool write, component::tls::engine::QuicLevel level, const component::tls::engine::CipherSuite& suite,
                component::tls::engine::ByteView secret);
  // After the handshake ran: its failure for ngtcp2 (and the connection's close reason), or
  // ngtcp2 told that it completed.
  int Settle(void* user_data, Error err);
  // A server's check of the chain its client sent, by the connection's client verifier.
  Error CheckClientChain(void* user_data) const;

  ngtcp2_conn* conn_;
  std::unique_ptr<component::tls::engine::QuicHandshake> hs_;
  std::function<void(std::string_view)> key_log_;
  Error err_;  // of the hooks, which cannot return one
  bool ctx_set_ = false;
  bool told_complete_ = false;
};

}  // namespace ferrox::transport::quic
