/*
 * Copies TLS configurations with their ALPN list replaced, and runs client and server handshakes
 * through one shared coroutine that returns the encrypted stream with the protocol agreed on.
 */
#include "component/http/tls.hpp"

#include "component/tls/stream.hpp"

namespace ferrox::component::http::detail {
namespace {

namespace tls = component::tls;

// ALPN lists run in order of preference, so true gives "h2", "http/1.1" and false only "http/1.1".
std::vector<std::string> Protocols(bool h2) {
  std::vector<std::string> out;
  if (h2) out.emplace_back(kAlpnH2);
  out.emplace_back(kAlpnHttp11);
  return out;
}

Task<Result<Secured>> Handshake(Result<tls::StreamPtr> made, common::net::ConnPtr conn) {
  if (!made) {
    // No stream exists to close here, so the plain connection is closed directly.
    conn->Close();
    co_return made.error();
  }
  tls::StreamPtr stream = made.value();
  if (Error err = co_await stream->Handshake()) {
    stream->Close();
    co_return err;
  }
  co_return Secured{stream, stream->State().negotiated_protocol};
}

}  // namespace

TlsConfigPtr ClientTlsConfig(const TlsConfigPtr& base, const std::string& server_name, bool h2) {
  auto config = base ? std::make_shared<tls::Config>(*base) : std::make_shared<tls::Config>();
  // A name already set in `base` wins over `server_name`.
  if (config->server_name.empty()) config->server_name = server_name;
  config->next_protos = Protocols(h2);
  return config;
}

TlsConfigPtr ServerTlsConfig(const TlsConfigPtr& base, bool h2) {
  // `base` must not be null here, unlike in ClientTlsConfig.
  auto config = std::make_shared<tls::Config>(*base);
  config->next_protos = Protocols(h2);
  return config;
}

Task<Result<Secured>> TlsClient(common::net::ConnPtr conn, TlsConfigPtr config) {
  return Handshake(tls::Stream::Client(conn, std::move(config)), conn);
}

Task<Result<Secured>> TlsServer(common::net::ConnPtr conn, TlsConfigPtr config) {
  return Handshake(tls::Stream::Server(conn, std::move(config)), conn);
}

}  // namespace ferrox::component::http::detail
