// The TLS of an inbound served over QUIC, from the settings its TCP form takes.
#pragma once

#include <string>

#include "base/result.hpp"
#include "component/tls/config.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::listener {

// Fills `q` from the inbound's key pair (inline PEM or the files it names) and its TLS settings
// `tls` (from BuildServerTls; may be null): client certificates asked for and checked as on TCP,
// and the "ech-key" keys, whose handshakes run on our own TLS engine.
Result<void> ApplyQuicServerTls(const std::string& certificate, const std::string& private_key,
                                const component::tls::ConfigPtr& tls, transport::quic::ServerOptions& q);

}  // namespace ferrox::listener
