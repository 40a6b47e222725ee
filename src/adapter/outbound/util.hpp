// Small routines several adapters share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/ech/ech.hpp"
#include "component/tls/config.hpp"

namespace ferrox::adapter::outbound {

// The record's destination as a SOCKS address: the host when there is one (or when there is
// neither host nor IP), else the IPv4 or IPv6 form; the port last. A host over 255 bytes cannot
// be expressed and is refused.
Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& metadata);

// The UDP endpoint of a server "host:port": the host resolved through the proxy server lookup
// resolver in force by `prefer`, then the IP4P conversion.
Task<Result<common::net::AddrPort>> resolveUDPAddr(ContextPtr ctx, std::string address, constant::DNSPrefer prefer);

// The TLS client settings of an adapter that speaks TLS to its server: the engine's roots, the
// process clock, an optional pin and client certificate.
Result<component::tls::ConfigPtr> NewClientTLSConfig(std::string server_name, const TLSCertOptions& cert);

// "<server address> connect error: <cause>", the failure of reaching an adapter's server.
Error ConnectError(const std::string& addr, const Error& cause);

// The TLS client handshake over `c`, bound to `ctx`; its failure is a ConnectError for `addr`.
Task<Result<common::net::ConnPtr>> HandshakeTLS(ContextPtr ctx, common::net::ConnPtr c,
                                                const component::tls::ConfigPtr& config, const std::string& addr);

// The TLS client handshake over `c` with `config`, bound to `ctx`; with `ech`, the ECH config list
// goes into a copy of the settings first. Failures come back unwrapped.
Task<Result<common::net::ConnPtr>> ClientTLS(ContextPtr ctx, common::net::ConnPtr c,
                                             const component::tls::ConfigPtr& config,
                                             const std::shared_ptr<const component::ech::Config>& ech);

// "100 Mbps", "5Kbps", "1 MBps" or a bare number of Mbps, as bytes per second; 0 when unreadable.
uint64_t StringToBps(std::string_view text);

}  // namespace ferrox::adapter::outbound
