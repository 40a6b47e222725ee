// What the two QUIC-based Hysteria adapters share: the certificate check of their QUIC
// connections and the carrier's hooks into the adapter's dialer and resolver.
#pragma once

#include <string>

#include "adapter/outbound/base.hpp"
#include "transport/hysteria/carrier.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::adapter::outbound {

// The QUIC client settings for a server name: the pinned certificate with a fingerprint, else no
// check with SkipCertVerify, else the trusted pool; the client certificate (PEM text or files),
// when given, for servers that ask for one.
Result<transport::quic::ClientOptions> HysteriaQuicOptions(std::string server_name, const TLSCertOptions& cert,
                                                           std::vector<std::string> alpn);

// Fills the carrier's resolver and socket opener from the adapter's dialer: sockets are opened for
// the family of the server's address as last resolved.
void BindCarrier(transport::hysteria::CarrierOptions& carrier, constant::DialerPtr dialer, constant::DNSPrefer prefer);

}  // namespace ferrox::adapter::outbound
