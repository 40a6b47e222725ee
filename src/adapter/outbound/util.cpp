/*
 * Turns configuration and connection records into what adapters need to reach their servers: SOCKS
 * address bytes, a resolved UDP endpoint, TLS settings, a finished TLS handshake and a bandwidth
 * figure. The TLS routines form a chain: NewClientTLSConfig builds the settings, the adapter may
 * adjust them, and ClientTLS or its wrapper HandshakeTLS runs the handshake. They keep no
 * connection state of their own; failures travel back as errors, except in the bandwidth parser,
 * which answers 0.
 */
#include "adapter/outbound/util.hpp"

#include <charconv>
#include <regex>

#include "base/text.hpp"
#include "common/net/handshake.hpp"
#include "component/ca/config.hpp"
#include "component/resolver/ip4p.hpp"
#include "component/resolver/resolver.hpp"
#include "component/tls/fingerprint.hpp"
#include "component/tls/reality.hpp"

namespace ferrox::adapter::outbound {

namespace resolver = component::resolver;

constexpr std::string_view kRealityNeedsFingerprint =
    "REALITY needs a browser fingerprint: set `client-fingerprint` on the proxy";

// A SOCKS address stores the length of a name in one byte, hence the limit of 255. The error gives
// the length of the host and not its text.
Result<std::vector<uint8_t>> serializesSocksAddr(const constant::Metadata& metadata) {
  std::vector<uint8_t> out;
  if (!common::net::AppendAddr(out, metadata.HeldDestination())) {
    return Error::Format("host name longer than 255 bytes: {}", metadata.Host.size());
  }
  return out;
}

// The port stays text until after the IP4P step, since that step may replace the address and the
// port together.
Task<Result<common::net::AddrPort>> resolveUDPAddr(ContextPtr ctx, std::string address, constant::DNSPrefer prefer) {
  CO_TRY(auto hp, common::net::SplitHostPort(address));
  // Fetched on each call, so a lookup uses the resolver in force at that moment.
  auto r = resolver::CurrentDns()->proxy_server_lookup;
  Result<common::net::IPAddr> ip;
  switch (prefer) {
    case constant::DNSPrefer::kIPv4Only: ip = co_await resolver::ResolveIPv4WithResolver(ctx, hp.host, r); break;
    case constant::DNSPrefer::kIPv6Only: ip = co_await resolver::ResolveIPv6WithResolver(ctx, hp.host, r); break;
    case constant::DNSPrefer::kIPv6Prefer: ip = co_await resolver::ResolveIPPrefer6WithResolver(ctx, hp.host, r); break;
    // Takes every preference without a case above.
    default: ip = co_await resolver::ResolveIPWithResolver(ctx, hp.host, r); break;
  }
  if (!ip) co_return ip.error();
  auto [addr, port_text] = resolver::LookupIP4P(*ip, hp.port);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Three checks, as from_chars stops quietly at the first character it can't use: "443x" yields
  // 443 but leaves the pointer short of the end, an empty text sets the error code, and 70000 fits
  // an unsigned but not a port.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    co_return Error::Format("parse port {}: invalid port", Quote(port_text));
  }
  co_return common::net::AddrPort{addr, static_cast<uint16_t>(port)};
}

Result<component::tls::ConfigPtr> NewClientTLSConfig(std::string server_name, const TLSCertOptions& cert) {
  auto cfg = std::make_shared<component::tls::Config>();
  cfg->insecure_skip_verify = cert.SkipCertVerify;
  cfg->server_name = std::move(server_name);
  // Plain TLS unless the adapter offers `client-fingerprint` and copies the option over this
  // (where an empty option takes the global default).
  cfg->client_fingerprint = "none";
  component::ca::Option ca;
  ca.TLSConfig = cfg;
  ca.Fingerprint = cert.Fingerprint;
  ca.Certificate = cert.Certificate;
  ca.PrivateKey = cert.PrivateKey;
  // `ca` holds the same config object as `cfg`, so what this call sets shows in the returned
  // pointer; only its failure is taken from the result.
  TRY(component::ca::GetTLSConfig(ca));
  return cfg;
}

// Keeps the cause wrapped as well as printed, so callers can still inspect it. Address `srv:443`
// with cause `timeout` reads "srv:443 connect error: timeout".
Error ConnectError(const std::string& addr, const Error& cause) {
  return Error::WrapText(fmt::format("{} connect error: {}", addr, cause), cause);
}

Task<Result<common::net::ConnPtr>> HandshakeTLS(ContextPtr ctx, common::net::ConnPtr c,
                                                const component::tls::ConfigPtr& config, const std::string& addr) {
  // Passes no ECH config, so an adapter that wants ECH calls ClientTLS itself and wraps the error.
  auto stream = co_await ClientTLS(std::move(ctx), std::move(c), config, nullptr);
  if (!stream) co_return ConnectError(addr, stream.error());
  co_return stream;
}

Task<Result<common::net::ConnPtr>> ClientTLS(ContextPtr ctx, common::net::ConnPtr c,
                                             const component::tls::ConfigPtr& config,
                                             const std::shared_ptr<const component::ech::Config>& ech) {
  // REALITY is a handshake of its own and returns from this branch, so `ech` has no effect when
  // both are set.
  if (config->reality) {
    auto id = component::tls::GetFingerprint(config->client_fingerprint);
    if (!id) co_return Error::New(std::string(kRealityNeedsFingerprint));
    CO_TRY(auto stream, co_await component::tls::GetRealityConn(ctx, std::move(c), config->server_name,
                                                                config->reality, *id));
    co_return common::net::ConnPtr(std::move(stream));
  }
  component::tls::ConfigPtr settings = config;
  // `config` is shared between connections; writing the list into it directly would change the
  // settings under other handshakes.
  if (ech) {
    // Each handshake puts a fresh config list into its own copy of the settings.
    settings = std::make_shared<component::tls::Config>(*config);
    if (Error e = co_await component::ech::ClientHandle(ech, ctx, *settings)) co_return e;
  }
  CO_TRY(auto stream, component::tls::ClientStream(std::move(c), settings));
  auto guard = common::net::SetupContextForConn(ctx, stream);
  Error err = co_await stream->Handshake();
  // Finish gets a pointer to the error and may change it, so the error is tested only after the
  // guard is done.
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return common::net::ConnPtr(std::move(stream));
}

// Traced: "100" becomes "100 Mbps", 100 × 1000000 = 100000000 bits, divided by 8 gives 12500000.
// "1 MBps" has a capital B and stays 1000000.
uint64_t StringToBps(std::string_view text) {
  if (text.empty()) return 0;
  std::string s(text);
  int64_t whole = 0;
  // Only a text that is a number to its last character gets the unit; "5Kbps" stops at K and goes
  // on unchanged. A negative number gets the unit too, but then fails the pattern and gives 0.
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), whole); ec == std::errc() && p == s.data() + s.size()) {
    s = fmt::format("{} Mbps", whole);
  }
  // Case matters: the prefix must be a capital, so "100 mbps" does not match and gives 0.
  static const std::regex kPattern(R"(^(\d+)\s*([KMGT]?)([Bb])ps$)");
  std::smatch m;
  if (!std::regex_match(s, m, kPattern)) return 0;
  uint64_t n = 0;
  const std::string digits = m[1].str();
  if (auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n); ec != std::errc()) return 0;
  uint64_t mult = 1;
  switch (m[2].str().empty() ? ' ' : m[2].str()[0]) {
    case 'K': mult = 1000ull; break;
    case 'M': mult = 1000000ull; break;
    case 'G': mult = 1000000000ull; break;
    case 'T': mult = 1000000000000ull; break;
    default: break;
  }
  n *= mult;
  // Integer division rounds down: "5Kbps" is 5000 / 8 = 625, while "7bps" gives 0.
  return m[3].str() == "b" ? n / 8 : n;
}

}  // namespace ferrox::adapter::outbound
