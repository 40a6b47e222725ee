// A connection's TLS where the build has no GnuTLS: every handshake, with ECH or without, runs on
// our own TLS engine (engine_tls.cpp). That road resumes no sessions and takes no 0-RTT data.
#include "transport/quic/endpoint_detail.hpp"
#include "transport/quic/engine_tls.hpp"

namespace ferrox::transport::quic {

Result<component::tls::ConfigPtr> Connection::InitClientTls(const ClientOptions& o,
                                                           std::vector<uint8_t> ech_config_list) {
  auto engine = TRY(EngineTls::ClientConfig(o, std::move(ech_config_list)));
  TRY_VOID(InitCommon(o));
  return engine;
}

Result<void> Connection::InitServerTls(const ServerOptions& o, const ServerCredentials&, bool) {
  TRY_VOID(InitCommon(o));
  verify_ = o.verify_client;
  return {};
}

Result<void> Connection::ConfigureSession(const Options&) { return {}; }

void Connection::FreeSession() {}

Result<std::vector<std::byte>> Connection::ExportKeyingMaterial(std::string_view label,
                                                                std::span<const std::byte> context,
                                                                size_t length) const {
  if (!engine_tls_ || !handshake_done_) return Error::New("quic: handshake not complete");
  return engine_tls_->ExportKeyingMaterial(label, context, length);
}

std::string Connection::Alpn() const { return engine_tls_ ? engine_tls_->Alpn() : std::string(); }

Result<void> Server::LoadCredentials() {
  engine_config_ = TRY(EngineTls::ServerConfig(options_));
  return {};
}

}  // namespace ferrox::transport::quic
