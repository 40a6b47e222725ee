// DNS over QUIC, and the QUIC dial the DNS upstreams share (DoQ and DoH over HTTP/3).
#pragma once

#include <string>

#include "dns/upstream.hpp"
#include "transport/quic/endpoint.hpp"
#include "tunnel/dns_dialer.hpp"

namespace ferrox::dns {

// Opens a QUIC connection to `addr` (host:port) through the DNS dialer: the name is resolved by a
// "udp" dial whose remote address is taken, then a packet connection to that address carries QUIC.
// The certificate is checked for `server_name` against the shared roots unless `skip_verify`.
// Errors are "failed to open a QUIC connection: ..." (resolving) and "opening quic connection to
// <addr>: ..." (the handshake). With `early_data` the connection may come before its handshake
// is done: a resumed session's first request then travels as 0-RTT data. With `tokens`, the
// server's address tokens are kept there and one is shown when there is one.
Task<Result<transport::quic::ConnectionPtr>> DialDnsQuic(context::ContextPtr ctx, tunnel::DNSDialerPtr dialer,
                                                         std::string addr, std::string server_name,
                                                         std::string alpn, bool skip_verify,
                                                         bool early_data = false,
                                                         transport::quic::TokenStorePtr tokens = nullptr);

// Whether a failure on an established QUIC connection calls for a new connection and another try:
// the peer closed with code 0, the connection idled out or was reset statelessly.
bool IsQuicRetryError(const Error& err);

DnsClientPtr newDoQClient(const std::string& addr, UpstreamResolverPtr r, const Params& params,
                          constant::ProxyAdapterPtr adapter, const std::string& proxy_name);

}  // namespace ferrox::dns
